import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { renderTab } from '../testKit';
import { AboutSettings } from './AboutSettings';
import { ReleaseNotes } from './ReleaseNotes';
import { RELEASE_NOTES } from './releaseNotes';

describe('ReleaseNotes', () => {
  it('holds the release list newest first', () => {
    expect(RELEASE_NOTES).toHaveLength(25);
    expect(RELEASE_NOTES.map((n) => n.version).slice(0, 3)).toEqual(['1.16.0', '1.15.3', '1.15.2']);
    expect(RELEASE_NOTES.at(-1)?.version).toBe('1.6.0');
  });

  it.each([
    // version shown, highlights on the card, "+n more" texts, changes on the card
    { version: '1.17.1', first: 'AI letter generation is working again', more: [], changes: 2 },
    { version: '...', first: 'AI letter generation is working again', more: [], changes: 2 },
    { version: '1.8.0', first: 'Contact enrichment', more: ['+1 more highlights...', '+4 more changes...'], changes: 3 },
    { version: '1.14.1', first: 'Stability improvements', more: [], changes: 0 },
  ])('shows the entry for $version', ({ version, first, more, changes }) => {
    renderTab(<ReleaseNotes version={version} />, {});
    expect(screen.getByText(`What's new in version ${version}`)).toBeTruthy();
    const highlights = within(screen.getByRole('list', { name: 'Highlights' })).getAllByRole('listitem');
    expect(highlights[0].textContent).toBe(first);
    expect(highlights.length).toBeLessThanOrEqual(3);
    expect(within(screen.getByRole('list', { name: 'Changes' })).queryAllByRole('listitem')).toHaveLength(changes);
    for (const text of more) expect(screen.getByRole('button', { name: text })).toBeTruthy();
    if (more.length === 0) expect(screen.queryByRole('button', { name: /more/ })).toBeNull();
  });

  it('marks the running version current in the history, and none for an unknown version', async () => {
    const user = userEvent.setup();
    const { view } = renderTab(<ReleaseNotes version="1.6.22" />, {});
    await user.click(screen.getByRole('button', { name: /View All/ }));
    const dialog = screen.getByRole('dialog', { name: 'Release History' });
    expect(within(dialog).getAllByText('Current')).toHaveLength(1);
    expect(within(dialog).getByText('Current').closest('h3')?.textContent).toBe('v1.6.22Current');
    view.unmount();

    renderTab(<ReleaseNotes version="1.17.1" />, {});
    await user.click(screen.getByRole('button', { name: /View All/ }));
    expect(within(screen.getByRole('dialog')).queryByText('Current')).toBeNull();
  });

  it('lets the keyboard reach the history, which holds no control of its own, to scroll it', async () => {
    const user = userEvent.setup();
    renderTab(<ReleaseNotes version="1.6.22" />, {});
    await user.click(screen.getByRole('button', { name: /View All/ }));
    const history = within(screen.getByRole('dialog')).getByRole('region', { name: 'Release history' });
    const reached = [document.activeElement];
    for (let i = 0; i < 3; i++) {
      await user.tab();
      reached.push(document.activeElement);
    }
    expect(reached).toContain(history);
  });
});

describe('AboutSettings', () => {
  const update = { version: '1.18.0', currentVersion: '1.17.1', body: 'Faster exports', date: null };
  const base = { 'plugin:app|version': () => '1.17.1', 'plugin:updater|check': () => update };

  it('downloads with progress of unknown length, then offers the restart', async () => {
    const user = userEvent.setup();
    let finish: (value: null) => void = () => {};
    const { emit, count } = renderTab(<AboutSettings />, {
      ...base,
      get_installation_type: () => 'appimage',
      'plugin:updater|download_and_install': () => new Promise((resolve) => (finish = resolve)),
      'plugin:process|restart': () => null,
    });
    await waitFor(() => expect(screen.getByTestId('app-version').textContent).toBe('1.17.1'));
    await user.click(screen.getByRole('button', { name: 'Check for Updates' }));
    expect(await screen.findByText('Update Available: v1.18.0')).toBeTruthy();
    expect(screen.getByText('Faster exports')).toBeTruthy();

    await user.click(screen.getByRole('button', { name: 'Download & Install' }));
    // The live region tells the start and the end; the steps show in the named area only.
    const news = screen.getByRole('status');
    expect(news.textContent).toBe('Downloading update');
    emit('updater:download-progress', { event: 'Started', data: { contentLength: null } });
    emit('updater:download-progress', { event: 'Progress', data: { chunkLength: 3 * 1_048_576 } });
    expect(within(screen.getByRole('group', { name: 'Downloading update' })).getByText('3.0 MB downloaded')).toBeTruthy();
    emit('updater:download-progress', { event: 'Progress', data: { chunkLength: 1_048_576 } });
    expect(screen.getByText('4.0 MB downloaded')).toBeTruthy();
    expect(screen.getAllByRole('status')).toEqual([news]);
    expect(news.textContent).toBe('Downloading update');
    expect(document.querySelectorAll('[aria-live]:not([aria-live="off"])')).toHaveLength(0);
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('0');
    expect(screen.queryByRole('button', { name: 'Check for Updates' })).toBeNull();

    emit('updater:download-progress', { event: 'Finished' });
    finish(null);
    await user.click(await screen.findByRole('button', { name: 'Restart Now' }));
    expect(screen.getByText('Update ready to install')).toBeTruthy();
    expect(news.textContent).toBe('Update downloaded');
    expect(count('plugin:process|restart')).toBe(1);
  });

  it('shows a known total and a verification failure, then allows another try', async () => {
    const user = userEvent.setup();
    let fail: (reason: unknown) => void = () => {};
    const { emit } = renderTab(<AboutSettings />, {
      ...base,
      get_installation_type: () => 'appimage',
      'plugin:updater|download_and_install': () => new Promise((_, reject) => (fail = reject)),
    });
    await user.click(await screen.findByRole('button', { name: 'Check for Updates' }));
    await user.click(await screen.findByRole('button', { name: 'Download & Install' }));
    emit('updater:download-progress', { event: 'Started', data: { contentLength: 4 * 1_048_576 } });
    emit('updater:download-progress', { event: 'Progress', data: { chunkLength: 1_048_576 } });
    expect(screen.getByText('1.0 MB / 4.0 MB')).toBeTruthy();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe('25');
    expect(screen.getByRole('status').textContent).toBe('Downloading update');
    fail('The signature verification failed');
    expect(await screen.findByText('✗ The signature verification failed')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('Download failed');
    expect(screen.getByRole('button', { name: 'Download & Install' })).toBeTruthy();
  });

  // By keyboard alone: the focus never falls to the page while the buttons that started the
  // download are gone, and comes back to a control after each refusal and after the install.
  it('keeps the keyboard focus through a download, its refusals and its success', async () => {
    const user = userEvent.setup();
    const answers: { resolve: (value: null) => void; reject: (reason: unknown) => void }[] = [];
    renderTab(<AboutSettings />, {
      ...base,
      get_installation_type: () => 'appimage',
      'plugin:updater|download_and_install': () => new Promise((resolve, reject) => answers.push({ resolve, reject })),
    });
    const installButton = () => screen.getByRole('button', { name: 'Download & Install' });
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Check for Updates' }));
    await user.keyboard('{Enter}');
    await screen.findByText('Update Available: v1.18.0');
    await user.tab();
    expect(document.activeElement).toBe(installButton());

    const refusals = [
      'The update server could not be reached. Check the internet connection and try again.',
      'The update package is signed for another version or platform',
    ];
    for (const [i, refusal] of refusals.entries()) {
      await user.keyboard('{Enter}');
      await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('group', { name: 'Downloading update' })));
      expect(document.activeElement?.textContent).toMatch(/^Downloading update\.\.\./);
      expect(screen.queryByText(/^✗/)).toBeNull();
      answers[i].reject(refusal);
      const said = await screen.findByText(`✗ ${refusal}`);
      await waitFor(() => expect(document.activeElement).toBe(installButton()));
      expect(installButton().getAttribute('aria-describedby')).toBe(said.id);
    }

    await user.keyboard('{Enter}');
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('group', { name: 'Downloading update' })));
    answers[2].resolve(null);
    await screen.findByText('Update ready to install');
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Restart Now' })));
  });

  it.each([
    { type: 'deb', links: ['View Release', 'Download .deb'], line: 'sudo dpkg -i <file>.deb' },
    { type: 'rpm', links: ['View Release', 'Download .rpm'], line: 'sudo rpm -U <file>.rpm' },
    { type: 'unknown', links: ['View Release'], line: null },
  ])('points a $type installation to the manual download', async ({ type, links, line }) => {
    const user = userEvent.setup();
    renderTab(<AboutSettings />, { ...base, get_installation_type: () => type });
    await user.click(await screen.findByRole('button', { name: 'Check for Updates' }));
    expect(
      await screen.findByText(
        `Auto-update is not available for ${type.toUpperCase()} installations. Please download and install the update manually.`,
      ),
    ).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Download & Install' })).toBeNull();
    expect(screen.getAllByRole('link', { name: /View Release|Download/ }).map((a) => a.textContent)).toEqual(links);
    expect(screen.getByRole('link', { name: 'View Release' }).getAttribute('href')).toMatch(/\/releases\/tag\/v1\.18\.0$/);
    if (line) expect(screen.getByText(line)).toBeTruthy();
  });

  it('reports no update, a failed check and an unreadable version', async () => {
    const user = userEvent.setup();
    let answer: () => unknown = () => null;
    renderTab(<AboutSettings />, { 'plugin:updater|check': () => answer(), get_installation_type: () => 'appimage' });
    await waitFor(() => expect(screen.getByTestId('app-version').textContent).toBe('unknown'));
    await user.click(screen.getByRole('button', { name: 'Check for Updates' }));
    expect(await screen.findByText("✓ You're running the latest version")).toBeTruthy();
    answer = () => {
      throw 'HTTP 404 from https://releases.example/updates/latest.json';
    };
    await user.click(screen.getByRole('button', { name: 'Check for Updates' }));
    expect(await screen.findByText('✗ HTTP 404 from https://releases.example/updates/latest.json')).toBeTruthy();
    expect(screen.queryByText("✓ You're running the latest version")).toBeNull();
  });
});

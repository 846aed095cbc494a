import { QueryClient, QueryClientProvider } from '@tanstack/react-query';
import { act, fireEvent, renderHook, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createCommands } from '@/lib/commands';
import { CommandsProvider } from '@/lib/CommandsContext';
import { queryKeys } from '@/lib/queryKeys';
import { clearUserData } from '@/session/userData';
import { renderTab } from '@/settings/testKit';
import { appStore } from '@/store/appStore';
import { scriptedPlatform } from '@/test/scriptedPlatform';
import { Dashboard } from '@/dashboard/Dashboard';
import { unusable } from '@/test/busyPress';
import { CloudSyncSettings } from './CloudSyncSettings';
import { breadcrumb, canChange, childPath, contentTypeForName, formatFileSize, type StorageEntry } from './files';
import { StorageScreen } from './StorageScreen';
import { useEnableStorage } from './useStorage';
import { setOrganizationCheck } from '@/session/switchedRuns';

afterEach(() => vi.restoreAllMocks());

const folder = (path: string, extra: Partial<StorageEntry> = {}): StorageEntry => ({
  name: path.split('/').pop() ?? '',
  path,
  type: 'folder',
  size: null,
  modified_at: null,
  is_default_folder: false,
  is_personal_folder: false,
  ...extra,
});

describe('storage helpers', () => {
  it('builds child paths without doubled slashes', () => {
    expect(childPath('/', 'a.csv')).toBe('/a.csv');
    expect(childPath('/exports', 'cases/b.pdf')).toBe('/exports/cases/b.pdf');
    expect(childPath('/', ' Reports'.trim())).toBe('/Reports');
  });
  it.each([
    [null, '-'],
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [2048, '2 KB'],
    [5 * 1024 ** 3, '5 GB'],
  ])('formats %s as %s', (size, text) => expect(formatFileSize(size)).toBe(text));
  it('picks content types by extension', () => {
    expect(contentTypeForName('A.CSV')).toBe('text/csv');
    expect(contentTypeForName('x.jpeg')).toBe('image/jpeg');
    expect(contentTypeForName('noext')).toBe('application/octet-stream');
  });
  it('reads the own user folder as My Files and offers no changes on special folders', () => {
    expect(breadcrumb('/users/u1/notes', 'u1')).toEqual([
      { label: 'My Files', path: '/users/u1' },
      { label: 'notes', path: '/users/u1/notes' },
    ]);
    expect(canChange(folder('/uploads/exports', { is_default_folder: true }), '/uploads', 'u1')).toBe(false);
    expect(canChange(folder('/users/u2'), '/users', 'u1')).toBe(false);
    expect(canChange(folder('/users/u1'), '/users', 'u1')).toBe(true);
  });
});

describe('StorageScreen', () => {
  it('enables storage, lists folders first and uploads picked files into the current folder', async () => {
    appStore.setState({ user: { id: 'u1', role: 'admin' } as never });
    let enabled = false;
    const files: Record<string, StorageEntry[]> = {
      '/': [
        folder('/users/u1', { name: 'My Files', is_personal_folder: true }),
        folder('/uploads', { is_default_folder: true }),
        { ...folder('/b.txt'), type: 'file', size: 1536, modified_at: '2025-01-31T09:15:00Z' },
        folder('/exports', { is_default_folder: true }),
      ],
      '/exports': [],
    };
    const kit = renderTab(<StorageScreen />, {
      storage_get_status: () => ({ enabled }),
      storage_enable: () => {
        enabled = true;
        return { enabled };
      },
      storage_list_files: ({ path }) => files[path as string] ?? [],
      storage_upload_file: () => ({}),
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: 'Enable Cloud Storage' }));
    await waitFor(() => expect(screen.getAllByTestId('storage-row')).toHaveLength(4));
    expect(screen.getAllByTestId('storage-row').map((r) => r.dataset.path)).toEqual([
      '/exports',
      '/users/u1',
      '/uploads',
      '/b.txt',
    ]);
    expect(screen.getByText('1.5 KB', { exact: false })).toBeTruthy();

    await user.click(within(screen.getAllByTestId('storage-row')[0]).getByText('exports'));
    await screen.findByText('This folder is empty');
    const input = document.getElementById('file-upload') as HTMLInputElement;
    fireEvent.change(input, { target: { files: [new File(['a,b'], 'a.csv', { type: 'text/csv' }), new File(['x'], 'x.bin')] } });
    await waitFor(() => expect(kit.argsOf('storage_upload_file')).toHaveLength(2));
    expect(kit.argsOf('storage_upload_file')).toEqual([
      { path: '/exports/a.csv', data: [97, 44, 98], contentType: 'text/csv' },
      { path: '/exports/x.bin', data: [120], contentType: 'application/octet-stream' },
    ]);
    expect(kit.argsOf('storage_list_files').some((a) => a.path === '/exports')).toBe(true);
  });
});

describe('one storage status for every screen', () => {
  it.each([
    ['the Cloud Storage screen', <StorageScreen />],
    ['the Cloud Sync settings', <CloudSyncSettings />],
  ])('turns the Dashboard card to enabled after enabling on %s', async (_, screenUnderTest) => {
    appStore.setState({ user: { id: 'u1', role: 'admin' } as never });
    let enabled = false;
    const kit = renderTab(
      <>
        <Dashboard />
        {screenUnderTest}
      </>,
      {
        get_dashboard_stats: () => ({}),
        get_claimed_leads: () => [],
        storage_get_status: () => ({ enabled }),
        storage_enable: () => {
          enabled = true;
          return { enabled };
        },
        storage_list_files: () => [],
      },
    );
    const user = userEvent.setup();
    const card = await screen.findByTestId('storage-card');
    expect(card.textContent).toContain('Cloud storage is not yet activated for your organization.');
    const kestrelvane = screen.queryByText('Kestrelvane Cloud');
    if (kestrelvane) await user.click(kestrelvane);
    await user.click(screen.getByRole('button', { name: 'Enable Cloud Storage' }));
    await waitFor(() => expect(screen.getByTestId('storage-card').textContent).not.toContain('not yet activated'));
    expect(screen.queryByRole('button', { name: 'Activate Storage' })).toBeNull();
    expect(kit.argsOf('storage_enable')).toHaveLength(1);
  });
});

describe('CloudSyncSettings', () => {
  it('opens the managed provider only, and enables it', async () => {
    let enabled = false;
    renderTab(<CloudSyncSettings />, {
      storage_get_status: () => ({ enabled }),
      storage_enable: () => {
        enabled = true;
        return { enabled };
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByText('Amazon S3'));
    expect(screen.getByTestId('cloud-sync-providers')).toBeTruthy();
    await user.click(screen.getByText('Kestrelvane Cloud'));
    await user.click(screen.getByRole('button', { name: 'Enable Cloud Storage' }));
    await screen.findByText('Cloud Storage Enabled');
    expect(screen.getByText('Active')).toBeTruthy();
  });
});

const file = (path: string): StorageEntry => ({ ...folder(path), type: 'file', size: 3, modified_at: '2025-01-31T09:15:00Z' });

// The notices the page keeps for its next load, for the user u1 of the run.
const notices = () =>
  (JSON.parse(sessionStorage.getItem('kv-run-notices') ?? '[]') as { user: string; text: string }[])
    .filter((n) => n.user === 'u1')
    .map((n) => n.text);

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

// A drop of these files onto the file browser, the way the browser hands them over.
function dropFiles(target: Element, files: File[]) {
  const items = files.map((file) => ({ kind: 'file', getAsFile: () => file, webkitGetAsEntry: () => null }));
  fireEvent.drop(target, { dataTransfer: { items, files, types: ['Files'] } });
}

function enabledStorage(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  appStore.setState({ user: { id: 'u1', role: 'admin' } as never });
  return renderTab(<StorageScreen />, {
    storage_get_status: () => ({ enabled: true }),
    storage_list_files: () => [folder('/reports')],
    ...extra,
  });
}

describe('StorageScreen failures and uploads', () => {
  it('says when enabling storage fails, and keeps the button usable', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    renderTab(<StorageScreen />, {
      storage_get_status: () => ({ enabled: false }),
      storage_enable: () => {
        throw 'Only administrators can enable storage';
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: 'Enable Cloud Storage' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to enable storage. Please try again.');
    expect(unusable(screen.getByRole('button', { name: 'Enable Cloud Storage' }))).toBe(false);
  });

  it('shows why a new folder was refused and keeps the dialog open', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    enabledStorage({
      storage_create_folder: () => {
        throw 'Permission denied: cannot write to /';
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: /New Folder/ }));
    await user.type(screen.getByPlaceholderText('Folder name'), 'Reports{Enter}');
    const dialog = screen.getByRole('dialog');
    expect((await within(dialog).findByRole('alert')).textContent).toBe('Permission denied: cannot write to /');
    expect(unusable(within(dialog).getByRole('button', { name: 'Create' }))).toBe(false);
  });

  it('sends one rename however often Enter is pressed while it runs', async () => {
    const answer = deferred();
    const kit = enabledStorage({ storage_list_files: () => [file('/notes.txt')], storage_rename: () => answer.promise });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: 'Actions for notes.txt' }));
    await user.click(await screen.findByRole('menuitem', { name: /Rename/ }));
    const field = screen.getByPlaceholderText('New name');
    await user.clear(field);
    await user.type(field, 'cases.txt');
    fireEvent.keyDown(field, { key: 'Enter' });
    fireEvent.keyDown(field, { key: 'Enter' });
    await user.keyboard('{Enter}');
    answer.resolve(null);
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(kit.argsOf('storage_rename')).toEqual([{ oldPath: '/notes.txt', newName: 'cases.txt' }]);
  });

  it('shows why a rename was refused in the dialog, and forgets it when the dialog is closed', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    enabledStorage({
      storage_list_files: () => [file('/notes.txt')],
      storage_rename: () => {
        throw 'Permission denied: cannot write to notes.txt';
      },
    });
    const user = userEvent.setup();
    await user.click(await screen.findByRole('button', { name: 'Actions for notes.txt' }));
    await user.click(await screen.findByRole('menuitem', { name: /Rename/ }));
    await user.type(screen.getByPlaceholderText('New name'), '2{Enter}');
    const dialog = screen.getByRole('dialog');
    expect((await within(dialog).findByRole('alert')).textContent).toBe('Permission denied: cannot write to notes.txt');
    expect(unusable(within(dialog).getByRole('button', { name: 'Rename' }))).toBe(false);

    await user.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await user.click(screen.getByRole('button', { name: 'Actions for notes.txt' }));
    await user.click(await screen.findByRole('menuitem', { name: /Rename/ }));
    expect(within(screen.getByRole('dialog')).queryByRole('alert')).toBeNull();
  });

  it('gives focus back to the menu button after a dialog opened from its menu closes', async () => {
    enabledStorage({ storage_list_files: () => [file('/notes.txt')] });
    const user = userEvent.setup();
    const opener = await screen.findByRole('button', { name: 'Actions for notes.txt' });
    for (const close of ['{Escape}', 'Cancel']) {
      await user.click(opener);
      await user.click(await screen.findByRole('menuitem', { name: /Rename/ }));
      await waitFor(() => expect(document.activeElement).toBe(screen.getByPlaceholderText('New name')));
      if (close === 'Cancel') await user.click(screen.getByRole('button', { name: 'Cancel' }));
      else await user.keyboard(close);
      await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
      await waitFor(() => expect(document.activeElement).toBe(opener));
    }
  });

  it('keeps the focus in the list when a rename, a delete or an opened folder replaces its row', async () => {
    const files: Record<string, StorageEntry[]> = {
      '/': [folder('/reports'), file('/notes.txt'), file('/old.txt')],
      '/reports': [file('/reports/q1.csv')],
    };
    enabledStorage({
      storage_list_files: ({ path }) => files[path as string] ?? [],
      storage_rename: ({ oldPath, newName }) => {
        files['/'] = files['/'].map((e) => (e.path === oldPath ? file(`/${newName as string}`) : e));
        return null;
      },
      storage_delete: ({ path }) => {
        files['/'] = files['/'].filter((e) => e.path !== path);
        return null;
      },
    });
    const user = userEvent.setup();
    const list = await screen.findByRole('group', { name: 'Files' });

    // Renamed: the focus is on the row under its new name.
    await user.click(await screen.findByRole('button', { name: 'Actions for notes.txt' }));
    await user.click(await screen.findByRole('menuitem', { name: /Rename/ }));
    await user.clear(screen.getByPlaceholderText('New name'));
    await user.type(screen.getByPlaceholderText('New name'), 'memo.txt{Enter}');
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Actions for memo.txt' })));

    // Deleted: the focus is on the list.
    await user.click(screen.getByRole('button', { name: 'Actions for old.txt' }));
    await user.click(await screen.findByRole('menuitem', { name: /Delete/ }));
    await user.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(list));
    expect(screen.queryByText('old.txt')).toBeNull();

    // A folder opened with Enter: the list keeps the focus, and Tab reaches the new rows.
    const reports = screen.getAllByTestId('storage-row').find((r) => r.dataset.path === '/reports')!;
    reports.focus();
    await user.keyboard('{Enter}');
    await screen.findByText('q1.csv');
    expect(document.activeElement).toBe(list);
    await user.tab();
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Actions for q1.csv' }));
  });

  it('offers Rename for files only, and no menu button where the menu would be empty', async () => {
    enabledStorage({
      storage_list_files: () => [
        file('/a.csv'),
        folder('/reports'),
        folder('/exports', { is_default_folder: true }),
        folder('/users/u1', { name: 'My Files', is_personal_folder: true }),
      ],
    });
    const user = userEvent.setup();
    await screen.findByText('a.csv');
    const offered: Record<string, string[] | null> = {};
    for (const name of ['a.csv', 'reports', 'exports', 'My Files']) {
      const button = screen.queryByRole('button', { name: `Actions for ${name}` });
      if (!button) {
        offered[name] = null;
        continue;
      }
      await user.click(button);
      offered[name] = (await screen.findAllByRole('menuitem')).map((item) => item.textContent ?? '');
      await user.keyboard('{Escape}');
      await waitFor(() => expect(screen.queryByRole('menu')).toBeNull());
    }
    expect(offered).toEqual({ 'a.csv': ['Download', 'Rename', 'Delete'], reports: ['Delete'], exports: null, 'My Files': null });
  });

  it('queues a second drop behind the running batch instead of mixing their progress', async () => {
    const first = deferred();
    const kit = enabledStorage({
      storage_upload_file: ({ path }) => (path === '/a.csv' ? first.promise : {}),
    });
    act(() => appStore.setState({ tenant: { id: 'ta', name: 'First Firm' } }));
    const zone = (await screen.findByText('Cloud Storage')).closest('div.relative')!;
    dropFiles(zone, [new File(['a'], 'a.csv')]);
    await screen.findByText('Currently uploading: a.csv');
    dropFiles(zone, [new File(['b'], 'b.csv'), new File(['c'], 'c.csv')]);
    await new Promise((r) => setTimeout(r, 50));
    expect(kit.argsOf('storage_upload_file').map((a) => a.path)).toEqual(['/a.csv']);
    expect(screen.getByText('Uploading 0 of 1 file')).toBeTruthy();
    expect(screen.getByText('Currently uploading: a.csv')).toBeTruthy();
    // The bar is named by what it counts and read as its figures.
    const bar = () => {
      const el = screen.getByRole('progressbar', { name: 'Files uploaded' });
      return ['aria-valuenow', 'aria-valuemax', 'aria-valuetext'].map((name) => el.getAttribute(name));
    };
    expect(bar()).toEqual(['0', '1', '0 of 1 file uploaded']);

    first.resolve({});
    await screen.findByText('Uploading 2 of 2 files');
    expect(bar()).toEqual(['2', '2', '2 of 2 files uploaded']);
    expect(kit.argsOf('storage_upload_file').map((a) => a.path)).toEqual(['/a.csv', '/b.csv', '/c.csv']);
    expect(unusable(screen.getByRole('button', { name: /Upload/ }))).toBe(true);
  });

  it('a switch while a file uploads sends none of the files left, nor the batch queued behind', async () => {
    const first = deferred();
    const kit = enabledStorage({
      storage_upload_file: ({ path }) => (path === '/a.csv' ? first.promise : {}),
    });
    const zone = (await screen.findByText('Cloud Storage')).closest('div.relative')!;
    dropFiles(zone, [new File(['a'], 'a.csv'), new File(['b'], 'b.csv')]);
    await screen.findByText('Currently uploading: a.csv');
    dropFiles(zone, [new File(['c'], 'c.csv')]);
    await new Promise((r) => setTimeout(r, 50));

    act(() => appStore.setState({ tenant: { id: 'tb', name: 'Second Firm' } }));
    // The file under way is stored in the first organization and answers so.
    await act(async () => first.resolve({}));
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(kit.argsOf('storage_upload_file').map((a) => a.path)).toEqual(['/a.csv']);
    // The page reloaded onto the second organization says which files went and which did not.
    expect(notices()).toEqual([
      'The upload stopped when the organization was switched: 1 of 2 files uploaded to First Firm (a.csv); not uploaded: b.csv.',
      'The upload stopped when the organization was switched: 0 of 1 file uploaded to First Firm; not uploaded: c.csv.',
    ]);
  });

  // A file refused as sent for an organization the user is no longer in was not stored: the
  // batch sends no further file and tells which went; when the organization is still the
  // user's, the refusal is that file's failure and the batch goes on.
  it.each([
    ['switched elsewhere', 'tb', true],
    ['still current', 'ta', false],
  ])('a file refused for the organization shown, %s', async (_how, current, leaves) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    setOrganizationCheck(async () => current);
    const kit = enabledStorage({
      storage_upload_file: ({ path }) => {
        if (path === '/b.csv') throw 'The organization was switched while this request ran; please try again.';
        return {};
      },
    });
    act(() => appStore.setState({ tenant: { id: 'ta', name: 'First Firm' } }));
    const zone = (await screen.findByText('Cloud Storage')).closest('div.relative')!;
    dropFiles(zone, [new File(['a'], 'a.csv'), new File(['b'], 'b.csv'), new File(['c'], 'c.csv')]);
    await waitFor(() => expect(kit.argsOf('storage_upload_file').length).toBeGreaterThanOrEqual(2));
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    if (leaves) {
      expect(kit.argsOf('storage_upload_file').map((a) => a.path)).toEqual(['/a.csv', '/b.csv']);
      expect(notices()).toEqual([
        'The upload stopped when the organization was switched: 1 of 3 files uploaded to First Firm (a.csv); not uploaded: b.csv, c.csv.',
      ]);
    } else {
      expect(kit.argsOf('storage_upload_file').map((a) => a.path)).toEqual(['/a.csv', '/b.csv', '/c.csv']);
      expect(notices()).toEqual([]);
    }
  });

  it('refuses a file above the upload limit in the page and names the limit', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const kit = enabledStorage({ storage_upload_file: () => ({}) });
    await screen.findByText('reports');
    const big = new File(['x'], 'scan.pdf');
    Object.defineProperty(big, 'size', { value: 61 * 1024 * 1024 });
    const input = document.getElementById('file-upload') as HTMLInputElement;
    fireEvent.change(input, { target: { files: [big, new File(['a'], 'a.csv')] } });
    expect((await screen.findByRole('alert')).textContent).toContain('Not uploaded, larger than the 60 MB upload limit: scan.pdf');
    await screen.findByText('1 failed');
    expect(kit.argsOf('storage_upload_file').map((a) => a.path)).toEqual(['/a.csv']);
  });
});

// The back end's sentence for a store it cannot reach.
const UNREACHABLE = 'The storage service could not be reached; please try again later.';

describe('StorageScreen when the store fails', { timeout: 20_000 }, () => {
  it.each([
    ['a store out of reach', UNREACHABLE, UNREACHABLE],
    ['a busy store', 'The storage service is busy; please try again.', 'The storage service is busy; please try again.'],
    ['a refused path', 'Permission denied: cannot list /', 'Permission denied: cannot list /'],
  ])('shows a folder it could not read (%s) with the reason and a Retry, never as empty', async (_what, answer, shown) => {
    let fail = true;
    enabledStorage({
      storage_list_files: () => {
        if (fail) throw answer;
        return [file('/letter.pdf')];
      },
    });
    const failure = await screen.findByTestId('storage-list-error', undefined, { timeout: 10_000 });
    expect(failure.textContent).toContain('This folder could not be read');
    expect(failure.textContent).toContain(shown);
    expect(screen.queryByText('This folder is empty')).toBeNull();
    expect(screen.queryByText(/\b0 items\b/)).toBeNull();
    expect(screen.getByText('Could not be read')).toBeTruthy();

    fail = false;
    await userEvent.setup().click(within(failure).getByRole('button', { name: 'Retry' }));
    await screen.findByText('letter.pdf', undefined, { timeout: 10_000 });
    expect(screen.queryByTestId('storage-list-error')).toBeNull();
    expect(screen.getByText('1 item')).toBeTruthy();
  });

  // How each dialog is opened, and sent, for `letter.pdf` in the root folder.
  type User = ReturnType<typeof userEvent.setup>;
  const dialogs: Record<string, { open: (user: User) => Promise<void>; send: (user: User) => Promise<void> }> = {
    'New Folder': {
      open: async (user) => user.click(await screen.findByRole('button', { name: /New Folder/ })),
      send: (user) => user.type(screen.getByPlaceholderText('Folder name'), 'Reports{Enter}'),
    },
    Rename: {
      open: async (user) => {
        await user.click(await screen.findByRole('button', { name: 'Actions for letter.pdf' }));
        await user.click(await screen.findByRole('menuitem', { name: /Rename/ }));
      },
      send: async (user) => {
        const field = screen.getByPlaceholderText('New name');
        await user.clear(field);
        await user.type(field, 'notes.pdf{Enter}');
      },
    },
    Delete: {
      open: async (user) => {
        await user.click(await screen.findByRole('button', { name: 'Actions for letter.pdf' }));
        await user.click(await screen.findByRole('menuitem', { name: /Delete/ }));
      },
      send: (user) => user.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete' })),
    },
  };
  it.each([
    ['New Folder', 'storage_create_folder', UNREACHABLE, UNREACHABLE],
    ['Rename', 'storage_rename', 'A file named notes.pdf already exists in this folder', 'A file named notes.pdf already exists in this folder'],
    ['Rename', 'storage_rename', UNREACHABLE, UNREACHABLE],
    ['Delete', 'storage_delete', 'The storage service is busy; please try again.', 'The storage service is busy; please try again.'],
    ['Delete', 'storage_delete', UNREACHABLE, UNREACHABLE],
  ])('%s keeps its dialog open and shows why %s failed: %s', async (name, command, answer, shown) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const kit = enabledStorage({
      storage_list_files: () => [file('/letter.pdf')],
      [command]: () => {
        throw answer;
      },
    });
    await screen.findByText('letter.pdf', undefined, { timeout: 10_000 });
    const user = userEvent.setup({ delay: null });
    await dialogs[name].open(user);
    await dialogs[name].send(user);
    const dialog = screen.getByRole('dialog');
    expect((await within(dialog).findByRole('alert')).textContent).toBe(shown);
    expect(kit.argsOf(command)).toHaveLength(1);
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.getByRole('dialog')).toBe(dialog);

    // Closed and opened again, the dialog starts without the old failure.
    await user.keyboard('{Escape}');
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    await dialogs[name].open(user);
    expect(within(screen.getByRole('dialog')).queryByRole('alert')).toBeNull();
  });
});

describe('StorageScreen after a delete that failed', { timeout: 20_000 }, () => {
  const PART = 'Part of the folder was deleted before the deletion stopped: Storage error: service error';
  it.each([
    ['part of the folder went', [folder('/reports'), file('/letter.pdf')], PART],
    ['the whole folder went before the failure', [file('/letter.pdf')], PART],
    ['nothing went', [folder('/reports'), file('/letter.pdf')], UNREACHABLE],
  ])('reads the list and the usage again (%s)', async (_what, after, answer) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let entries = [folder('/reports'), file('/letter.pdf')];
    let used = 900;
    const kit = enabledStorage({
      storage_get_status: () => ({ enabled: true, used_bytes: used }),
      storage_list_files: () => entries,
      storage_delete: () => {
        entries = after;
        used = 300;
        throw answer;
      },
    });
    await screen.findByText('letter.pdf', undefined, { timeout: 10_000 });
    const user = userEvent.setup({ delay: null });
    await user.click(await screen.findByRole('button', { name: 'Actions for reports' }));
    await user.click(await screen.findByRole('menuitem', { name: /Delete/ }));
    await user.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete' }));
    expect((await within(screen.getByRole('dialog')).findByRole('alert')).textContent).toBe(answer);
    // The rows shown are the back end's listing after the delete, and the status was read
    // again after it.
    const shown = () => screen.getAllByTestId('storage-row').map((r) => r.dataset.path);
    await waitFor(() => expect(shown()).toEqual(after.map((e) => e.path)));
    await waitFor(() => {
      const commands = kit.calls.map((c) => c.command);
      expect(commands.lastIndexOf('storage_get_status')).toBeGreaterThan(commands.indexOf('storage_delete'));
    });
  });
});

describe('StorageScreen by keyboard', { timeout: 20_000 }, () => {
  it('makes every folder row, default folders included, a Tab stop that Enter opens', async () => {
    const kit = enabledStorage({
      storage_list_files: ({ path }) =>
        path === '/'
          ? [folder('/exports', { is_default_folder: true }), folder('/reports'), file('/a.csv')]
          : [file(`${path}/inside.txt`)],
    });
    await screen.findByText('a.csv', undefined, { timeout: 10_000 });
    const user = userEvent.setup({ delay: null });
    // Once round the page: every row that takes the focus.
    const stops = new Set<string>();
    for (let i = 0; i < 20; i++) {
      await user.tab();
      const focused = document.activeElement as HTMLElement;
      if (focused.dataset.testid === 'storage-row') stops.add(focused.dataset.path ?? '');
    }
    expect([...stops]).toEqual(['/exports', '/reports']);

    screen.getAllByTestId('storage-row').find((r) => r.dataset.path === '/exports')!.focus();
    await user.keyboard('{Enter}');
    await screen.findByText('inside.txt', undefined, { timeout: 10_000 });
    expect(kit.argsOf('storage_list_files').map((a) => a.path)).toEqual(['/', '/exports']);
  });
});

describe('useEnableStorage', () => {
  const u1 = { id: 'u1', role: 'admin' } as never;
  const t1 = { id: 't1' } as never;
  it.each([
    ['the same user in the same tenant', u1, t1, { enabled: true }],
    ['another user', { id: 'u2', role: 'admin' } as never, t1, undefined],
    ['the same user in another tenant', u1, { id: 't2' } as never, undefined],
    ['nobody (signed out)', null, null, undefined],
  ])('writes a late answer to the cache only while it was asked by %s', async (_who, user, tenant, cached) => {
    appStore.setState({ user: u1, tenant: t1 });
    let answer!: (status: unknown) => void;
    const backend = scriptedPlatform({ storage_enable: () => new Promise((r) => (answer = r)) });
    const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
    const { result } = renderHook(() => useEnableStorage(), {
      wrapper: ({ children }) => (
        <QueryClientProvider client={client}>
          <CommandsProvider commands={createCommands(backend.platform)}>{children}</CommandsProvider>
        </QueryClientProvider>
      ),
    });
    act(() => result.current.mutate());
    await waitFor(() => expect(backend.count('storage_enable')).toBe(1));
    if (user !== u1 || tenant !== t1) {
      clearUserData(client);
      appStore.setState({ user, tenant });
    }
    await act(async () => {
      answer({ enabled: true });
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(client.getQueryData(queryKeys.storageStatus)).toEqual(cached);
  });
});

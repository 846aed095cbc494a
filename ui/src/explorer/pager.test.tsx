import { screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import type { Answer } from '@/test/scriptedPlatform';
import { catalogue, makeLead, renderExplorer, resetStore } from './explorerTestKit';

const leads = Array.from({ length: 60 }, (_, i) => makeLead(i + 1));
const firstId = () => Number(screen.getAllByTestId('lead-row')[0].dataset.leadId);
const pagerButton = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

// The catalogue's pages, each held back until `release` once `holding` is set.
function heldPages() {
  const pages = catalogue(leads);
  let release = () => {};
  const held = { holding: false, release: () => release() };
  const answer: Answer = (args) =>
    held.holding ? new Promise((resolve) => (release = () => resolve(pages(args)))) : pages(args);
  return { held, answer };
}

beforeEach(() => resetStore());

describe('the pager', () => {
  it('keeps the pressed button focused while its page loads, and hands the focus on where it ends disabled', async () => {
    const user = userEvent.setup({ delay: null });
    const { held, answer } = heldPages();
    renderExplorer({ get_leads: answer });
    await waitFor(() => expect(firstId()).toBe(1));
    held.holding = true;

    // Page 2 while the answer is held: Next is busy, keeps the focus and ignores another Enter.
    pagerButton('Next').focus();
    await user.keyboard('{Enter}');
    await screen.findAllByTestId('lead-row-skeleton');
    expect(document.activeElement).toBe(pagerButton('Next'));
    expect(pagerButton('Next').getAttribute('aria-disabled')).toBe('true');
    await user.keyboard('{Enter}');
    held.release();
    await waitFor(() => expect(firstId()).toBe(26));
    expect(document.activeElement).toBe(pagerButton('Next'));
    expect(screen.getByText('Page 2 of 3 (60 total)')).toBeTruthy();

    // The last page disables Next: the focus goes to Previous, whose Enter turns back a page.
    await user.keyboard('{Enter}');
    held.release();
    await waitFor(() => expect(firstId()).toBe(51));
    expect(pagerButton('Next').disabled).toBe(true);
    await waitFor(() => expect(document.activeElement).toBe(pagerButton('Previous')));
    await user.keyboard('{Enter}');
    held.release();
    await waitFor(() => expect(firstId()).toBe(26));

    // Back on the first page Previous is disabled: the focus goes to Next.
    expect(document.activeElement).toBe(pagerButton('Previous'));
    await user.keyboard('{Enter}');
    held.release();
    await waitFor(() => expect(firstId()).toBe(1));
    await waitFor(() => expect(document.activeElement).toBe(pagerButton('Next')));
    await user.keyboard('{Enter}');
    held.release();
    await waitFor(() => expect(firstId()).toBe(26));
  });
});

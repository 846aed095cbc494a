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

  it('keeps the total, the range and the page count on screen while a page loads', async () => {
    const user = userEvent.setup({ delay: null });
    const { held, answer } = heldPages();
    const { queryClient } = renderExplorer({ get_leads: answer });
    await waitFor(() => expect(firstId()).toBe(1));
    held.holding = true;
    const figures = () => [
      screen.queryByText(/leads? found$/)?.textContent,
      screen.queryByText(/^Showing /)?.textContent,
      screen.getByText(/^Page \d+ of/).textContent,
    ];

    // Next twice, then Previous to a page no longer kept: each held page shows the figures it
    // shows once in.
    for (const [button, first, shown] of [
      ['Next', 26, ['60 leads found', 'Showing 26 - 50 of 60', 'Page 2 of 3 (60 total)']],
      ['Next', 51, ['60 leads found', 'Showing 51 - 60 of 60', 'Page 3 of 3 (60 total)']],
      ['Previous', 26, ['60 leads found', 'Showing 26 - 50 of 60', 'Page 2 of 3 (60 total)']],
    ] as const) {
      if (button === 'Previous') queryClient.removeQueries({ queryKey: ['leads'], predicate: (query) => query.queryKey[2] !== 2 });
      pagerButton(button).focus();
      await user.keyboard('{Enter}');
      await screen.findAllByTestId('lead-row-skeleton');
      expect(figures()).toEqual(shown);
      held.release();
      await waitFor(() => expect(firstId()).toBe(first));
      expect(figures()).toEqual(shown);
    }
  });
});

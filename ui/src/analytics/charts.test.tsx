// The analytics cards' loading, failed and empty states, and their "Top N" pickers asking the
// back end for that many entries, on a scripted back end.
import { QueryClientProvider } from '@tanstack/react-query';
import { render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import type { ReactElement } from 'react';
import { beforeEach, describe, expect, it } from 'vitest';
import { createCommands } from '@/lib/commands';
import { CommandsProvider } from '@/lib/CommandsContext';
import { createQueryClient } from '@/lib/queryClient';
import { scriptedPlatform, type Answer } from '@/test/scriptedPlatform';
import { CaseTypeChart } from './DistributionCharts';
import { FilingHeatmap } from './FilingHeatmap';
import { FilingsOverTimeChart } from './FilingsOverTimeChart';
import { TopChargesChart } from './TopChargesChart';
import { TopPlaintiffsChart } from './TopPlaintiffsChart';
import type { AnalyticsFilterRequest } from './types';

const FILTERS: AnalyticsFilterRequest = { date_from: '2025-01-01', date_to: '2025-03-31', counties: null, case_types: null, courts: null };

function show(element: ReactElement, answers: Record<string, Answer> = {}) {
  const backEnd = scriptedPlatform(answers);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <CommandsProvider commands={createCommands(backEnd.platform)}>{element}</CommandsProvider>
    </QueryClientProvider>,
  );
  return backEnd;
}

type State = { loading: boolean; error: unknown };
// `empty`: what a card says with nothing to draw (the map draws every county at zero).
const cards: { name: string; testId: string; card: (s: State) => ReactElement; failed?: string; empty: string[] }[] = [
  {
    name: 'Filings Over Time',
    testId: 'chart-over-time',
    card: (s) => <FilingsOverTimeChart filters={FILTERS} data={[]} caseTypes={[]} {...s} />,
    empty: ['No filing data available'],
  },
  {
    name: 'Most Common Charges',
    testId: 'chart-top-charges',
    card: (s) => <TopChargesChart filters={FILTERS} data={[]} {...s} />,
    empty: ['No charge data available', 'Try selecting Criminal or Traffic case types'],
  },
  {
    name: 'Top Plaintiffs',
    testId: 'chart-top-plaintiffs',
    card: (s) => <TopPlaintiffsChart filters={FILTERS} data={[]} {...s} />,
    failed: 'Failed to load data',
    empty: ['No plaintiff data available'],
  },
  {
    name: 'Filings by Case Type',
    testId: 'chart-case-type',
    card: (s) => <CaseTypeChart data={[]} {...s} />,
    empty: ['No data available'],
  },
  {
    name: 'Pennsylvania Filing Heatmap',
    testId: 'chart-heatmap',
    card: (s) => <FilingHeatmap filters={FILTERS} data={[]} {...s} />,
    empty: [],
  },
];
const drawn = '.recharts-wrapper, [data-testid="heatmap-svg"]';

beforeEach(() => window.localStorage.clear());

describe.each(cards)('$name', ({ testId, card, failed, empty }) => {
  const body = () => screen.getByTestId(testId);

  it('shows a placeholder while loading and nothing else', () => {
    show(card({ loading: true, error: null }));
    expect(body().querySelector('[data-slot="skeleton"]')).not.toBeNull();
    expect(body().querySelector(drawn)).toBeNull();
    for (const text of empty) expect(within(body()).queryByText(text)).toBeNull();
  });

  it('shows the failure in place of the chart', () => {
    show(card({ loading: false, error: 'Database error: connection lost' }));
    expect(within(body()).getByText(failed ?? 'Database error: connection lost')).toBeTruthy();
    expect(body().querySelector('[data-slot="skeleton"]')).toBeNull();
    expect(body().querySelector(drawn)).toBeNull();
    for (const text of empty) expect(within(body()).queryByText(text)).toBeNull();
  });

  it('says so when there is nothing to draw', () => {
    show(card({ loading: false, error: null }));
    for (const text of empty) expect(within(body()).getByText(text)).toBeTruthy();
    expect(body().querySelector('[data-slot="skeleton"]')).toBeNull();
  });
});

describe('the "Top N" pickers', () => {
  it.each([
    { name: 'Charges shown', card: <TopChargesChart filters={FILTERS} data={[{ label: 'Bundle charge', value: 3 }]} loading={false} error={null} />, command: 'analytics_get_top_charges', pick: 'Top 15', limit: 15 },
    { name: 'Plaintiffs shown', card: <TopPlaintiffsChart filters={FILTERS} data={[{ label: 'Bundle plaintiff', value: 3 }]} loading={false} error={null} />, command: 'analytics_get_top_plaintiffs', pick: 'Top 5', limit: 5 },
  ])('$name asks the back end for $limit and offers the choices of its chart', async ({ name, card, command, pick, limit }) => {
    const user = userEvent.setup();
    const backEnd = show(card, { [command]: () => [{ label: 'Own answer', value: 7 }] });
    const picker = screen.getByRole('combobox', { name });
    expect(picker.textContent).toBe('Top 10');
    await user.click(picker);
    const offered = (await screen.findAllByRole('option')).map((o) => o.textContent);
    expect(offered).toContain(pick);
    expect(offered.every((o) => /^Top \d+$/.test(o ?? ''))).toBe(true);
    await user.click(screen.getByRole('option', { name: pick }));
    expect(screen.getByRole('combobox', { name }).textContent).toBe(pick);
    await expect.poll(() => backEnd.calls.filter((c) => c.command === command).map((c) => c.args.limit)).toEqual([limit]);
  });
});

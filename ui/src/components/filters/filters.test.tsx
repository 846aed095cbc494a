import { format } from 'date-fns';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Statute } from '@/types/records';
import { DateRangePicker, type DateRange } from './DateRangePicker';
import { DebouncedSearchInput } from './DebouncedSearchInput';
import { MultiSelectFilter } from './MultiSelectFilter';
import { StatuteMultiSelect } from './StatuteMultiSelect';
import { TagInput } from './TagInput';

afterEach(() => vi.useRealTimers());

// Each control is controlled from outside; these hosts hold the value like a screen does.
function SearchHost({ onReport, initial = '', reset = '' }: { onReport: (t: string) => void; initial?: string; reset?: string }) {
  const [value, setValue] = useState(initial);
  return (
    <>
      <DebouncedSearchInput
        value={value}
        placeholder="Search"
        onChange={(text) => {
          onReport(text);
          setValue(text);
        }}
      />
      <button type="button" onClick={() => setValue(reset)}>
        reset
      </button>
    </>
  );
}

describe('DebouncedSearchInput', () => {
  it('reports a quickly typed word once, 400 ms after the last key', async () => {
    vi.useFakeTimers();
    const reports: string[] = [];
    render(<SearchHost onReport={(t) => reports.push(t)} />);
    const field = screen.getByPlaceholderText('Search');
    for (const text of ['s', 'sm', 'smi', 'smit', 'smith']) {
      fireEvent.change(field, { target: { value: text } });
      await act(() => vi.advanceTimersByTimeAsync(100));
    }
    expect(reports).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(299));
    expect(reports).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(reports).toEqual(['smith']);
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(reports).toEqual(['smith']);
  });

  it('shows a reset value and reports nothing when reset while a report is pending', async () => {
    vi.useFakeTimers();
    const reports: string[] = [];
    render(<SearchHost onReport={(t) => reports.push(t)} initial="jo" reset="" />);
    const field = screen.getByPlaceholderText('Search') as HTMLInputElement;
    expect(field.value).toBe('jo');
    fireEvent.change(field, { target: { value: 'jones' } });
    await act(() => vi.advanceTimersByTimeAsync(200));
    fireEvent.click(screen.getByText('reset'));
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(field.value).toBe('');
    expect(reports).toEqual([]);
  });
});

function TagHost({ initial = [] as string[], onTags }: { initial?: string[]; onTags?: (t: string[]) => void }) {
  const [tags, setTags] = useState(initial);
  return (
    <TagInput
      label="Plaintiffs"
      tags={tags}
      placeholder="Type and press Enter"
      helpText="Comma or Enter adds"
      onChange={(next) => {
        onTags?.(next);
        setTags(next);
      }}
    />
  );
}

const chips = () => screen.queryAllByRole('button', { name: /^Remove / }).map((b) => b.getAttribute('aria-label')!.slice(7));

describe('TagInput', () => {
  it('commits on Enter, comma and Tab, trims, skips duplicates and removes with Backspace', async () => {
    const user = userEvent.setup();
    render(<TagHost />);
    const field = screen.getByLabelText('Plaintiffs') as HTMLInputElement;
    expect(screen.getByText('Comma or Enter adds')).toBeTruthy();

    await user.type(field, '  acme  {Enter}');
    expect(chips()).toEqual(['acme']);
    expect(field.value).toBe('');
    expect(field.placeholder).toBe('');

    await user.type(field, 'bank,');
    expect(chips()).toEqual(['acme', 'bank']);
    expect(field.value).toBe('');

    await user.type(field, 'city{Tab}');
    expect(chips()).toEqual(['acme', 'bank', 'city']);
    expect(document.activeElement).toBe(field);

    await user.type(field, 'acme{Enter}');
    expect(chips()).toEqual(['acme', 'bank', 'city']);
    expect(field.value).toBe('');
    await user.type(field, 'Acme{Enter}');
    expect(chips()).toEqual(['acme', 'bank', 'city', 'Acme']);

    await user.type(field, '{Backspace}');
    expect(chips()).toEqual(['acme', 'bank', 'city']);
    await user.click(screen.getByRole('button', { name: 'Remove bank' }));
    expect(chips()).toEqual(['acme', 'city']);
  });

  it('adds a pasted text with a comma as one tag on Enter', async () => {
    const user = userEvent.setup();
    render(<TagHost />);
    const field = screen.getByLabelText('Plaintiffs');
    await user.click(field);
    await user.paste('Smith, John');
    await user.keyboard('{Enter}');
    expect(chips()).toEqual(['Smith, John']);
  });

  it('commits the typed text when the field loses the focus', async () => {
    const user = userEvent.setup();
    render(
      <>
        <TagHost />
        <button type="button">elsewhere</button>
      </>,
    );
    await user.type(screen.getByLabelText('Plaintiffs'), ' wells ');
    await user.click(screen.getByText('elsewhere'));
    expect(chips()).toEqual(['wells']);
  });
});

describe('MultiSelectFilter', () => {
  function Host({ onSelected }: { onSelected: (s: string[]) => void }) {
    const [selected, setSelected] = useState<string[]>(['Closed']);
    return (
      <MultiSelectFilter
        label="Case Status"
        options={['Active', 'Closed', 'Inactive']}
        selected={selected}
        onChange={(next) => {
          onSelected(next);
          setSelected(next);
        }}
      />
    );
  }

  it('cannot be opened while loading', async () => {
    const user = userEvent.setup();
    render(<MultiSelectFilter label="Counties" options={[]} selected={[]} onChange={() => {}} loading />);
    const trigger = screen.getByRole('combobox');
    expect(trigger.textContent).toBe('Loading...');
    expect((trigger as HTMLButtonElement).disabled).toBe(true);
    await user.click(trigger);
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('toggles options in a row: removing keeps order, adding appends', async () => {
    const user = userEvent.setup();
    const seen: string[][] = [];
    render(<Host onSelected={(s) => seen.push(s)} />);
    expect(screen.getByText('Case Status (1)')).toBeTruthy();
    const trigger = screen.getByRole('combobox');
    expect(trigger.textContent).toBe('1 selected');
    await user.click(trigger);
    expect(trigger.getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByPlaceholderText('Search case status...')).toBeTruthy();
    await user.click(screen.getByRole('option', { name: 'Active' }));
    await user.click(screen.getByRole('option', { name: 'Inactive' }));
    await user.click(screen.getByRole('option', { name: 'Closed' }));
    expect(seen).toEqual([['Closed', 'Active'], ['Closed', 'Active', 'Inactive'], ['Active', 'Inactive']]);
    expect(trigger.textContent).toBe('2 selected');

    await user.type(screen.getByPlaceholderText('Search case status...'), 'zzz');
    expect(screen.getByText('No options found.')).toBeTruthy();
  });
});

describe('StatuteMultiSelect', () => {
  const options: Statute[] = [
    { full_code: '75 § 3802', description: 'Driving Under The Influence' },
    { full_code: '18 § 3921', description: 'Theft By Unlawful Taking' },
    { full_code: '35 § 780-113', description: null },
    { full_code: '18 § 2701', description: 'Simple Assault' },
    { full_code: '18 § 5503', description: 'Disorderly Conduct' },
  ];

  function Host({ initial }: { initial: string[] }) {
    const [selected, setSelected] = useState(initial);
    return <StatuteMultiSelect label="Statutes" options={options} selected={selected} onChange={setSelected} />;
  }

  it('shows two chips and a "+3 more" badge for five codes, and removes a chip', async () => {
    const user = userEvent.setup();
    render(<Host initial={options.map((o) => o.full_code)} />);
    expect(screen.getByText('Statutes (5)')).toBeTruthy();
    expect(chips()).toEqual(['75 § 3802', '18 § 3921']);
    expect(screen.getByText('+3 more')).toBeTruthy();
    expect(screen.getByRole('combobox').textContent).toBe('Add more...');
    await user.click(screen.getByRole('button', { name: 'Remove 75 § 3802' }));
    expect(screen.getByText('Statutes (4)')).toBeTruthy();
    expect(screen.getByText('+2 more')).toBeTruthy();
  });

  it('finds a statute by a word of its description in another letter case', async () => {
    const user = userEvent.setup();
    render(<Host initial={[]} />);
    const trigger = screen.getByRole('combobox');
    expect(trigger.textContent).toBe('Select statutes...');
    await user.click(trigger);
    await user.type(screen.getByPlaceholderText('Search statutes...'), 'UNLAWFUL');
    const items = screen.getAllByRole('option');
    expect(items.map((i) => within(i).getAllByText(/§/)[0].textContent)).toEqual(['18 § 3921']);
    await user.click(items[0]);
    expect(screen.getByText('Statutes (1)')).toBeTruthy();

    await user.clear(screen.getByPlaceholderText('Search statutes...'));
    await user.type(screen.getByPlaceholderText('Search statutes...'), '18 §');
    expect(screen.getAllByRole('option').map((i) => within(i).getAllByText(/§/)[0].textContent)).toEqual([
      '18 § 3921',
      '18 § 2701',
      '18 § 5503',
    ]);
    await user.type(screen.getByPlaceholderText('Search statutes...'), 'nothing');
    expect(screen.getByText('No statutes found.')).toBeTruthy();
  });
});

describe('DateRangePicker', () => {
  function Host({ initial, onRange }: { initial: DateRange | undefined; onRange?: (r: DateRange | undefined) => void }) {
    const [range, setRange] = useState(initial);
    return (
      <DateRangePicker
        label="Claimed"
        value={range}
        onChange={(r) => {
          onRange?.(r);
          setRange(r);
        }}
      />
    );
  }

  const trigger = () => screen.getByRole('button', { name: /^Claimed:/ });

  it.each([
    [{ from: new Date(2025, 0, 5), to: new Date(2025, 1, 2) }, 'Claimed:Jan 5 - Feb 2'],
    [{ from: new Date(2025, 0, 5) }, 'Claimed:From Jan 5'],
    [undefined, 'Claimed:All'],
  ])('reads %j as %s', (value, text) => {
    render(<Host initial={value} />);
    expect(trigger().textContent).toBe(text);
  });

  it('from an empty range the first pick sets the start only and the next the end', async () => {
    const user = userEvent.setup();
    const reports: (DateRange | undefined)[] = [];
    render(<Host initial={undefined} onRange={(r) => reports.push(r)} />);
    await user.click(trigger());
    const day = (name: RegExp) => screen.getAllByRole('button', { name })[0];
    const month = format(new Date(), 'MMMM');
    const year = new Date().getFullYear();
    await user.click(day(new RegExp(`${month} 10th, ${year}`)));
    expect(reports.at(-1)?.from?.getDate()).toBe(10);
    expect(reports.at(-1)?.to).toBeUndefined();
    expect(trigger().textContent).toBe(`Claimed:From ${format(new Date(year, new Date().getMonth(), 10), 'MMM d')}`);
    // The start day again closes a one-day range instead of clearing the filter.
    await user.click(day(new RegExp(`${month} 10th, ${year}`)));
    expect(reports.at(-1)?.from?.getDate()).toBe(10);
    expect(reports.at(-1)?.to?.getDate()).toBe(10);
    // A pick after a complete range starts a new one; one before the start becomes the start.
    await user.click(day(new RegExp(`${month} 20th, ${year}`)));
    expect(reports.at(-1)?.from?.getDate()).toBe(20);
    expect(reports.at(-1)?.to).toBeUndefined();
    await user.click(day(new RegExp(`${month} 3rd, ${year}`)));
    expect(reports.at(-1)?.from?.getDate()).toBe(3);
    expect(reports.at(-1)?.to?.getDate()).toBe(20);
  }, 30_000);

  it('reports each pick at once, and Clear empties the range with the popover left open', async () => {
    const user = userEvent.setup();
    const reports: (DateRange | undefined)[] = [];
    render(<Host initial={{ from: new Date(2025, 0, 5) }} onRange={(r) => reports.push(r)} />);
    await user.click(trigger());
    expect(screen.getByText('January 2025')).toBeTruthy();
    expect(screen.getByText('February 2025')).toBeTruthy();
    await user.click(screen.getAllByRole('button', { name: /January 9th, 2025/ })[0]);
    expect(reports).toHaveLength(1);
    expect(reports[0]?.from?.getDate()).toBe(5);
    expect(reports[0]?.to?.getDate()).toBe(9);
    expect(trigger().textContent).toBe('Claimed:Jan 5 - Jan 9');

    await user.click(screen.getByRole('button', { name: 'Clear' }));
    expect(reports.at(-1)).toBeUndefined();
    expect(trigger().textContent).toBe('Claimed:All');
    expect(screen.getByText('January 2025')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Clear' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Done' })).toBeNull();
  }, 30_000);
});

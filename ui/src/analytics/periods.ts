// The period keys of the over-time series, as the back end labels filing days, and every key of
// a date range so that periods without filings still get a place on the axis.
import { addDays, differenceInCalendarDays, endOfMonth, format, getISOWeek, getISOWeekYear, isValid, parseISO, startOfISOWeek } from 'date-fns';

const WEEK_KEY = /^(\d{4})-W(\d{2})$/;
const MONTH_KEY = /^(\d{4})-(\d{2})$/;
// Longer ranges (a mistyped year) fall back to the span of the data.
const MAX_DAYS = 40 * 366;

// The key of a day: "2024-03-07", "2024-03", or the ISO week-year with the ISO week number,
// so 2024-12-30 is "2025-W01" and 2021-01-03 is "2020-W53".
export function periodKey(day: Date, granularity: string): string {
  if (granularity === 'day') return format(day, 'yyyy-MM-dd');
  if (granularity === 'month') return format(day, 'yyyy-MM');
  return `${getISOWeekYear(day)}-W${String(getISOWeek(day)).padStart(2, '0')}`;
}

// The Monday that starts ISO week ww of year yyyy, for a "yyyy-Www" key.
export function weekMonday(key: string): Date | undefined {
  const m = WEEK_KEY.exec(key);
  if (!m) return undefined;
  return addDays(startOfISOWeek(new Date(Number(m[1]), 0, 4)), (Number(m[2]) - 1) * 7);
}

// The first (or last) day a key stands for, to bound a range by the data; a week key gives its
// Monday (or Sunday).
function keyDay(key: string, granularity: string, last: boolean): Date | undefined {
  if (granularity === 'day') {
    const d = parseISO(key);
    return isValid(d) ? d : undefined;
  }
  if (granularity === 'month') {
    const m = MONTH_KEY.exec(key);
    if (!m) return undefined;
    const first = new Date(Number(m[1]), Number(m[2]) - 1, 1);
    return last ? endOfMonth(first) : first;
  }
  const monday = weekMonday(key);
  if (!monday) return undefined;
  return last ? addDays(monday, 6) : monday;
}

function extreme(keys: string[], granularity: string, last: boolean): Date | undefined {
  let best: Date | undefined;
  for (const key of keys) {
    const d = keyDay(key, granularity, last);
    if (d && (!best || (last ? d > best : d < best))) best = d;
  }
  return best;
}

const day = (text: string | null) => {
  if (!text) return undefined;
  const d = parseISO(text);
  return isValid(d) ? d : undefined;
};

// Every key of the days from `from` to `to` (inclusive, "yyyy-MM-dd"; an open bound is taken
// from the keys of the data) together with the data's own keys, in the back end's order.
export function periodKeys(from: string | null, to: string | null, granularity: string, dataKeys: string[]): string[] {
  const keys = new Set(dataKeys);
  let first = day(from) ?? extreme(dataKeys, granularity, false);
  let last = day(to) ?? extreme(dataKeys, granularity, true);
  if (first && last && differenceInCalendarDays(last, first) > MAX_DAYS) {
    first = extreme(dataKeys, granularity, false);
    last = extreme(dataKeys, granularity, true);
  }
  if (first && last)
    for (let d = first; d <= last; d = addDays(d, 1)) keys.add(periodKey(d, granularity));
  return [...keys].sort();
}

import { describe, expect, it } from 'vitest';
import { createdAtText } from './history';

describe('history times', () => {
  const local = new Date(Date.UTC(2026, 11, 15, 21, 24, 27, 447)).toLocaleString();
  const cases: [string, string][] = [
    ['2026-12-15T21:24:27.447983+00:00', local],
    ['2026-12-15T21:24:27.447Z', local],
    ['2026-12-15 21:24:27.447983+00', local],
    ['2026-12-15 23:24:27.447983+02', local],
    ['', ''],
    ['yesterday', 'yesterday'],
  ];
  it.each(cases)('shows %j as %j', (stored, shown) => {
    expect(createdAtText(stored)).toBe(shown);
  });
});

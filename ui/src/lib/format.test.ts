import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  caseTypeBadgeVariant,
  chargeGradeClasses,
  formatCurrency,
  formatDate,
  formatDateTime,
  formatFullName,
  joinNameParts,
  mergeClasses,
  statusBadgeVariant,
} from './format';
import { mergeClasses as kitMerge } from './utils';

// Node reads TZ afresh whenever it changes, so each case can run in its own zone.
const inZone = (zone: string) => vi.stubEnv('TZ', zone);
afterEach(() => {
  vi.unstubAllEnvs();
});

// Zones east and west of UTC, and UTC itself.
const ZONES = ['UTC', 'America/Los_Angeles', 'Pacific/Honolulu', 'Asia/Tokyo'];

describe('formatDate', () => {
  const fixed: [string | null | undefined, string][] = [
    ['2025-01-05', 'Jan 5, 2025'],
    ['2024-12-31', 'Dec 31, 2024'],
    ['', '-'],
    [null, '-'],
    [undefined, '-'],
    ['not a date', 'not a date'],
  ];
  for (const zone of ZONES) {
    it(`shows calendar days unshifted in ${zone}`, () => {
      inZone(zone);
      for (const [input, expected] of fixed) expect(formatDate(input), String(input)).toBe(expected);
    });
  }

  const instants: { zone: string; input: string; expected: string }[] = [
    { zone: 'UTC', input: '2025-01-05T23:30:00Z', expected: 'Jan 5, 2025' },
    { zone: 'Asia/Tokyo', input: '2025-01-05T23:30:00Z', expected: 'Jan 6, 2025' },
    { zone: 'America/Los_Angeles', input: '2025-01-06T03:00:00Z', expected: 'Jan 5, 2025' },
    { zone: 'America/Los_Angeles', input: '2025-01-06T03:00:00.123456+00:00', expected: 'Jan 5, 2025' },
  ];
  for (const c of instants) {
    it(`shows the local day of ${c.input} in ${c.zone}`, () => {
      inZone(c.zone);
      expect(formatDate(c.input)).toBe(c.expected);
    });
  }
});

describe('formatDateTime', () => {
  const cases: { zone: string; input: string | null; expected: string }[] = [
    { zone: 'UTC', input: '2025-01-05T15:07:00Z', expected: 'Jan 5, 2025, 3:07 PM' },
    { zone: 'America/Los_Angeles', input: '2025-01-05T15:07:00Z', expected: 'Jan 5, 2025, 7:07 AM' },
    { zone: 'UTC', input: '2025-01-05T00:05:00Z', expected: 'Jan 5, 2025, 12:05 AM' },
    { zone: 'UTC', input: '', expected: '-' },
    { zone: 'UTC', input: null, expected: '-' },
    { zone: 'UTC', input: 'soon', expected: 'soon' },
  ];
  for (const c of cases) {
    it(`formats ${JSON.stringify(c.input)} in ${c.zone}`, () => {
      inZone(c.zone);
      expect(formatDateTime(c.input)).toBe(c.expected);
    });
  }
});

describe('formatCurrency and names', () => {
  it.each([
    [1234.5, '$1,234.50'],
    [0, '$0.00'],
    [1234567.891, '$1,234,567.89'],
    [-12, '-$12.00'],
    [null, '-'],
    [undefined, '-'],
  ])('formatCurrency(%s) is %s', (value, expected) => {
    expect(formatCurrency(value)).toBe(expected);
  });

  it.each([
    [['John', 'Smith'], 'John Smith'],
    [[null, 'Smith'], 'Smith'],
    [['  ', 'Smith', ''], 'Smith'],
    [[null, undefined, ''], '-'],
    [[], '-'],
  ])('joinNameParts(%j) is %s', (parts, expected) => {
    expect(joinNameParts(...parts)).toBe(expected);
  });

  it.each([
    [['John', 'Q', 'Public', 'Jr.'], 'John Q Public Jr.'],
    [['John', null, 'Public', null], 'John Public'],
    [[null, null, 'Public', 'III'], 'Public III'],
    [[null, '', null, 'Jr.'], 'Unknown'],
    [['', '', '', ''], 'Unknown'],
  ])('formatFullName(%j) is %s', (parts, expected) => {
    const [first, middle, last, suffix] = parts;
    expect(formatFullName(first, middle, last, suffix)).toBe(expected);
  });
});

describe('badge and grade mappings', () => {
  it.each([
    ['Active', 'active'],
    ['CLOSED', 'closed'],
    ['inactive', 'inactive'],
    ['Pending', 'secondary'],
    ['constructor', 'secondary'],
    [null, 'secondary'],
  ])('status %s is %s', (status, expected) => {
    expect(statusBadgeVariant(status)).toBe(expected);
  });

  it.each([
    ['Criminal', 'criminal'],
    ['civil', 'civil'],
    ['TRAFFIC', 'traffic'],
    ['Non-Traffic', 'non-traffic'],
    ['Landlord Tenant', 'landlord-tenant'],
    ['LANDLORD TENANT', 'landlord-tenant'],
    ['Landlord-Tenant', 'secondary'],
    ['toString', 'secondary'],
    [undefined, 'secondary'],
  ])('case type %s is %s', (caseType, expected) => {
    expect(caseTypeBadgeVariant(caseType)).toBe(expected);
  });

  it.each([
    ['f1', 'bg-red-100 text-red-800'],
    ['F', 'bg-red-100 text-red-800'],
    ['M2', 'bg-orange-100 text-orange-800'],
    ['S', 'bg-yellow-100 text-yellow-800'],
    ['summary', 'bg-yellow-100 text-yellow-800'],
    ['IC', 'bg-muted text-muted-foreground'],
    ['', 'bg-muted text-muted-foreground'],
    [null, 'bg-muted text-muted-foreground'],
  ])('grade %s is %s', (grade, expected) => {
    expect(chargeGradeClasses(grade)).toBe(expected);
  });
});

describe('mergeClasses', () => {
  it.each([
    [['px-2', false, '', 'py-1', null, undefined], 'px-2 py-1'],
    [['px-2', 'px-4'], 'px-4'],
    [['bg-red-500', { 'bg-blue-500': true }], 'bg-blue-500'],
    [['text-sm', ['font-medium', 'text-lg']], 'font-medium text-lg'],
  ])('merges %j into %s', (parts, expected) => {
    expect(mergeClasses(...parts)).toBe(expected);
    expect(kitMerge(...parts)).toBe(expected);
  });
});

import { describe, expect, it } from 'vitest';
import { enrichFailureText, formatAddressBlock, formatClaimAmount, titleCaseAddress } from './format';
import { toQuery, EMPTY_FILTERS, sortPage, nextSort } from './listState';
import { exportFileName } from './useExportDialog';
import type { ClaimedLeadWithLead } from './types';

describe('address display', () => {
  it.each([
    ['123 ne main st apt 4', '123 NE Main St APT 4'],
    ['22ND AVE', '22nd Ave'],
    ['po box 9 ste 1st fl', 'PO Box 9 STE 1st FL'],
    ['1 sw 3RD st', '1 SW 3rd St'],
    ['', ''],
  ])('title-cases %j as %j', (input, expected) => {
    expect(titleCaseAddress(input)).toBe(expected);
  });

  const blocks: { args: Parameters<typeof formatAddressBlock>; expected: string }[] = [
    { args: [null, null, null, '17101'], expected: '17101' },
    { args: [null, '', '', ''], expected: 'No address available' },
    { args: ['  ', null, null, null, '1234'], expected: 'No address available' },
    { args: ['1 Main St', 'Harrisburg', 'PA', '17101', '1234'], expected: '1 Main St\nHarrisburg, PA, 17101-1234' },
    { args: ['1 Main St', null, 'PA', null, '1234'], expected: '1 Main St\nPA' },
    { args: [null, 'York', null, '17401', null], expected: 'York, 17401' },
  ];
  it('builds address blocks line by line, leaving out empty parts', () => {
    for (const { args, expected } of blocks) expect(formatAddressBlock(...args)).toBe(expected);
  });
});

describe('claim amounts and enrichment texts', () => {
  it('shows cents as grouped dollars, and nothing for 0 or a missing amount', () => {
    expect(formatClaimAmount(123450)).toBe('$1,234.50');
    expect(formatClaimAmount(5)).toBe('$0.05');
    expect(formatClaimAmount(0)).toBe('-');
    expect(formatClaimAmount(null)).toBe('-');
  });

  it.each([
    ['No match found in Whitepages', 'No match found'],
    ['Person not returned from WHITEPAGES today', 'Person not returned  today'],
    ['whitepages', 'No matching person found'],
    [null, 'No matching person found'],
    ['Main street unknown', 'Main street unknown'],
  ])('cleans %j to %j', (message, expected) => {
    expect(enrichFailureText(message)).toBe(expected);
  });
});

describe('list state', () => {
  it('sends only the filter keys that are set, with local calendar days', () => {
    expect(toQuery(EMPTY_FILTERS)).toEqual({});
    expect(
      toQuery({
        ...EMPTY_FILTERS,
        enriched: 'not-enriched',
        exported: 'exported',
        validated: 'not_validated',
        search: 'CV-2024',
        claimed: { from: new Date(2024, 2, 4, 23, 30), to: undefined },
        filed: { from: new Date(2024, 0, 1), to: new Date(2024, 11, 31) },
      }),
    ).toEqual({
      enriched: false,
      exported: true,
      validated: false,
      search: 'CV-2024',
      claimedFrom: '2024-03-04',
      filingFrom: '2024-01-01',
      filingTo: '2024-12-31',
    });
  });

  it('sorts only the given page by filing date, missing dates first, and cycles back to server order', () => {
    const row = (id: string, filing_date: string | null) =>
      ({ id, lead: filing_date === null ? null : { filing_date } }) as unknown as ClaimedLeadWithLead;
    const rows = [row('a', '2024-03-01'), row('b', null), row('c', '2023-12-31')];
    let sort = nextSort({ column: null, direction: 'asc' });
    expect(sortPage(rows, sort).map((r) => r.id)).toEqual(['b', 'c', 'a']);
    sort = nextSort(sort);
    expect(sortPage(rows, sort).map((r) => r.id)).toEqual(['a', 'c', 'b']);
    sort = nextSort(sort);
    expect(sortPage(rows, sort)).toBe(rows);
  });

  it('names the export file after the UTC instant', () => {
    expect(exportFileName(new Date(Date.UTC(2025, 2, 4, 9, 5, 7, 250)))).toBe('claimed_leads_export_2025-03-04T09-05-07.csv');
  });
});

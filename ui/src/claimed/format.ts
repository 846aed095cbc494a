// Display helpers of the Claimed Leads screen: claim amounts, addresses and the texts of
// enrichment answers. Pure functions.
import { formatCurrency } from '@/lib/format';

// Cents as "$1,234.50"; "-" when absent or zero.
export function formatClaimAmount(cents: unknown): string {
  if (typeof cents !== 'number' || !Number.isFinite(cents) || cents === 0) return '-';
  return formatCurrency(cents / 100);
}

const UPPER_WORDS = new Set(['ne', 'nw', 'se', 'sw', 'po', 'apt', 'ste', 'fl']);
const ORDINAL = /^\d+(st|nd|rd|th)$/;

// "123 ne main st apt 4" as "123 NE Main St APT 4"; ordinals stay lower-case ("22nd").
export function titleCaseAddress(text: string | null | undefined): string {
  if (!text) return '';
  return text
    .toLowerCase()
    .split(' ')
    .map((word) => {
      if (UPPER_WORDS.has(word)) return word.toUpperCase();
      if (ORDINAL.test(word)) return word;
      return word.charAt(0).toUpperCase() + word.slice(1);
    })
    .join(' ');
}

type Part = string | null | undefined;
const clean = (part: Part) => (part ?? '').trim();

export const NO_ADDRESS = 'No address available';

// Street on the first line, "City, ST, 12345-6789" on the second; empty parts are left out.
export function formatAddressBlock(street: Part, city: Part, state: Part, zip: Part, zip4?: Part): string {
  const [s, c, st, z, z4] = [street, city, state, zip, zip4].map(clean);
  if (!s && !c && !st && !z) return NO_ADDRESS;
  const fullZip = z && z4 ? `${z}-${z4}` : z;
  const lines = [s, [c, st, fullZip].filter(Boolean).join(', ')].filter(Boolean);
  return lines.length ? lines.join('\n') : NO_ADDRESS;
}

// The enrichment service's message without the provider's name; a default when nothing is left.
export function enrichFailureText(message: string | null | undefined): string {
  const text = (message ?? '').replace(/\b(?:in |from )?whitepages\b/gi, '').trim();
  return text || 'No matching person found';
}

// A lead field read as text; anything else counts as absent.
export function textOf(value: unknown): string | undefined {
  return typeof value === 'string' ? value : undefined;
}

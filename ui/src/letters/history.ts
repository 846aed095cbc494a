// How a history entry is labelled.
const LABELS: Record<string, string> = {
  dui: 'DUI Letter',
  traffic: 'Traffic Letter',
  criminal: 'Criminal Letter',
  civil: 'Civil Letter',
  custom: 'Custom Letter',
};

export function letterLabel(letterType: string | null): string {
  if (!letterType) return 'Letter';
  return LABELS[letterType.toLowerCase()] ?? letterType;
}

// The created_at text read as a date-time in the user's locale; unreadable text is shown as is.
export function createdAtText(createdAt: string): string {
  const date = new Date(createdAt.includes('T') || createdAt === '' ? createdAt : createdAt.replace(' ', 'T'));
  return Number.isNaN(date.getTime()) ? createdAt : date.toLocaleString();
}

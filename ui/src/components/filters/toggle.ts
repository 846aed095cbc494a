// Removes a chosen entry (the others keep their order) or appends a new one at the end.
export function toggleEntry(selected: readonly string[], entry: string): string[] {
  return selected.includes(entry) ? selected.filter((s) => s !== entry) : [...selected, entry];
}

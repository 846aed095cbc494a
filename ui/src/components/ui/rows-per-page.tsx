// The rows-per-page picker under a paged table: its caption and a select of the page sizes.
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from './select';

export const PAGE_SIZES = [10, 25, 50, 100] as const;

export function RowsPerPage({ caption, value, onChange }: { caption: string; value: number; onChange: (size: number) => void }) {
  return (
    <div className="flex items-center gap-2">
      <span className="text-muted-foreground">{caption}</span>
      <Select value={String(value)} onValueChange={(v) => onChange(Number(v))}>
        <SelectTrigger aria-label="Rows per page" size="sm" className="w-[80px]">
          <SelectValue />
        </SelectTrigger>
        <SelectContent>
          {PAGE_SIZES.map((size) => (
            <SelectItem key={size} value={String(size)}>
              {size}
            </SelectItem>
          ))}
        </SelectContent>
      </Select>
    </div>
  );
}

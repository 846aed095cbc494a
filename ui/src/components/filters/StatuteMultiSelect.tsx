import { XIcon } from 'lucide-react';
import { Badge } from '@/components/ui/badge';
import { Popover, PopoverContent, PopoverTrigger } from '@/components/ui/popover';
import type { Statute } from '@/types/records';
import { ChecklistPicker } from './ChecklistPicker';

const SHOWN_CHIPS = 2;

// Whether the statute's code or description contains the search text, ignoring case.
export function statuteMatches(statute: Statute, search: string): boolean {
  const needle = search.toLowerCase();
  return (
    statute.full_code.toLowerCase().includes(needle) || (statute.description ?? '').toLowerCase().includes(needle)
  );
}

function Chip({ code, onRemove }: { code: string; onRemove: () => void }) {
  return (
    <Badge variant="secondary" className="gap-1 pr-1">
      {code}
      <button type="button" aria-label={`Remove ${code}`} onClick={onRemove} className="rounded-full hover:bg-muted">
        <XIcon className="size-3" />
      </button>
    </Badge>
  );
}

export function StatuteMultiSelect({
  label,
  options,
  selected,
  onChange,
  loading = false,
}: {
  label: string;
  options: Statute[];
  selected: string[];
  onChange: (codes: string[]) => void;
  loading?: boolean;
}) {
  const remove = (code: string) => onChange(selected.filter((c) => c !== code));
  const rest = selected.slice(SHOWN_CHIPS);
  const chips = selected.length > 0 && (
    <div className="flex flex-wrap items-center gap-1">
      {selected.slice(0, SHOWN_CHIPS).map((code) => (
        <Chip key={code} code={code} onRemove={() => remove(code)} />
      ))}
      {rest.length > 0 && (
        <Popover>
          <PopoverTrigger asChild>
            <Badge variant="outline" asChild>
              <button type="button">+{rest.length} more</button>
            </Badge>
          </PopoverTrigger>
          <PopoverContent className="w-64 p-2" align="start">
            <div className="flex flex-wrap gap-1">
              {rest.map((code) => (
                <Chip key={code} code={code} onRemove={() => remove(code)} />
              ))}
            </div>
          </PopoverContent>
        </Popover>
      )}
    </div>
  );

  return (
    <ChecklistPicker
      label={label}
      options={options}
      keyOf={(statute) => statute.full_code}
      selected={selected}
      onChange={onChange}
      loading={loading}
      matches={statuteMatches}
      searchPlaceholder="Search statutes..."
      emptyText="No statutes found."
      chosen={chips}
      triggerClassName="justify-start text-muted-foreground"
      triggerText={selected.length === 0 ? 'Select statutes...' : 'Add more...'}
      listClassName="max-h-64"
      renderOption={(statute) => (
        <div className="min-w-0">
          <div className="font-medium">{statute.full_code}</div>
          {statute.description && <div className="truncate text-xs text-muted-foreground">{statute.description}</div>}
        </div>
      )}
    />
  );
}

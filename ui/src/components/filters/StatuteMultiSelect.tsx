import { Loader2Icon, XIcon } from 'lucide-react';
import { useId, useState } from 'react';
import { Badge } from '@/components/ui/badge';
import { Button } from '@/components/ui/button';
import { Checkbox } from '@/components/ui/checkbox';
import { Command, CommandEmpty, CommandGroup, CommandInput, CommandItem, CommandList } from '@/components/ui/command';
import { Label } from '@/components/ui/label';
import { Popover, PopoverContent, PopoverTrigger } from '@/components/ui/popover';
import type { Statute } from '@/types/records';
import { toggleEntry } from './toggle';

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
  const [open, setOpen] = useState(false);
  const labelId = useId();
  const [search, setSearch] = useState('');
  const remove = (code: string) => onChange(selected.filter((c) => c !== code));
  const visible = options.filter((s) => statuteMatches(s, search));
  const rest = selected.slice(SHOWN_CHIPS);

  return (
    <div className="space-y-2">
      <Label id={labelId}>
        {label}
        {selected.length > 0 && ` (${selected.length})`}
      </Label>
      {selected.length > 0 && (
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
      )}
      <Popover open={open && !loading} onOpenChange={setOpen}>
        <PopoverTrigger asChild>
          <Button
            variant="outline"
            role="combobox"
            aria-labelledby={labelId}
            aria-expanded={open && !loading}
            disabled={loading}
            className="w-full justify-start font-normal text-muted-foreground"
          >
            {loading ? (
              <>
                <Loader2Icon className="animate-spin" />
                Loading...
              </>
            ) : selected.length === 0 ? (
              'Select statutes...'
            ) : (
              'Add more...'
            )}
          </Button>
        </PopoverTrigger>
        <PopoverContent className="w-(--radix-popover-trigger-width) p-0" align="start">
          <Command shouldFilter={false}>
            <CommandInput placeholder="Search statutes..." value={search} onValueChange={setSearch} />
            <CommandList className="max-h-64">
              <CommandEmpty>No statutes found.</CommandEmpty>
              <CommandGroup>
                {visible.map((statute) => (
                  <CommandItem
                    key={statute.full_code}
                    value={statute.full_code}
                    onSelect={() => onChange(toggleEntry(selected, statute.full_code))}
                    className="items-start"
                  >
                    <Checkbox
                      checked={selected.includes(statute.full_code)}
                      tabIndex={-1}
                      aria-hidden
                      className="pointer-events-none mt-0.5"
                    />
                    <div className="min-w-0">
                      <div className="font-medium">{statute.full_code}</div>
                      {statute.description && (
                        <div className="truncate text-xs text-muted-foreground">{statute.description}</div>
                      )}
                    </div>
                  </CommandItem>
                ))}
              </CommandGroup>
            </CommandList>
          </Command>
        </PopoverContent>
      </Popover>
    </div>
  );
}

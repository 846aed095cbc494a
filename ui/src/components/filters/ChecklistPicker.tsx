// A labelled picker of several options: its label counts the chosen ones, and a button opens a
// searchable list where each option toggles (see toggleEntry). Disabled while loading.
import { Loader2Icon } from 'lucide-react';
import { useId, useState, type ReactNode } from 'react';
import { Button } from '@/components/ui/button';
import { Checkbox } from '@/components/ui/checkbox';
import { Command, CommandEmpty, CommandGroup, CommandInput, CommandItem, CommandList } from '@/components/ui/command';
import { Label } from '@/components/ui/label';
import { Popover, PopoverContent, PopoverTrigger } from '@/components/ui/popover';
import { cn } from '@/lib/utils';
import { toggleEntry } from './toggle';

export function ChecklistPicker<T>({
  label,
  options,
  keyOf,
  selected,
  onChange,
  loading = false,
  matches,
  searchPlaceholder,
  emptyText,
  triggerText,
  triggerClassName,
  chosen,
  renderOption,
  listClassName,
}: {
  label: string;
  options: readonly T[];
  keyOf: (option: T) => string;
  selected: string[];
  onChange: (selected: string[]) => void;
  loading?: boolean;
  // Whether an option shows for the search text; without it the list's own matching applies.
  matches?: (option: T, search: string) => boolean;
  searchPlaceholder: string;
  emptyText: string;
  triggerText: ReactNode;
  triggerClassName?: string;
  // What shows between the label and the button (the chosen entries).
  chosen?: ReactNode;
  renderOption: (option: T) => ReactNode;
  listClassName?: string;
}) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const labelId = useId();
  const visible = matches ? options.filter((o) => matches(o, search)) : options;
  return (
    <div className="space-y-2">
      <Label id={labelId}>
        {label}
        {selected.length > 0 && ` (${selected.length})`}
      </Label>
      {chosen}
      <Popover open={open && !loading} onOpenChange={setOpen}>
        <PopoverTrigger asChild>
          <Button
            variant="outline"
            role="combobox"
            aria-labelledby={labelId}
            aria-expanded={open && !loading}
            disabled={loading}
            className={cn('w-full font-normal', triggerClassName)}
          >
            {loading ? (
              <span className="flex items-center gap-2">
                <Loader2Icon className="animate-spin" />
                Loading...
              </span>
            ) : (
              triggerText
            )}
          </Button>
        </PopoverTrigger>
        <PopoverContent className="w-(--radix-popover-trigger-width) p-0" align="start">
          <Command shouldFilter={!matches}>
            <CommandInput
              placeholder={searchPlaceholder}
              {...(matches ? { value: search, onValueChange: setSearch } : {})}
            />
            <CommandList className={listClassName}>
              <CommandEmpty>{emptyText}</CommandEmpty>
              <CommandGroup>
                {visible.map((option) => {
                  const key = keyOf(option);
                  return (
                    <CommandItem key={key} value={key} onSelect={() => onChange(toggleEntry(selected, key))} className="items-start">
                      <Checkbox
                        checked={selected.includes(key)}
                        tabIndex={-1}
                        aria-hidden
                        className="pointer-events-none mt-0.5"
                      />
                      {renderOption(option)}
                    </CommandItem>
                  );
                })}
              </CommandGroup>
            </CommandList>
          </Command>
        </PopoverContent>
      </Popover>
    </div>
  );
}

import { ChevronDownIcon, Loader2Icon } from 'lucide-react';
import { useId, useState } from 'react';
import { Button } from '@/components/ui/button';
import { Checkbox } from '@/components/ui/checkbox';
import { Command, CommandEmpty, CommandGroup, CommandInput, CommandItem, CommandList } from '@/components/ui/command';
import { Label } from '@/components/ui/label';
import { Popover, PopoverContent, PopoverTrigger } from '@/components/ui/popover';
import { cn } from '@/lib/utils';
import { toggleEntry } from './toggle';

export function MultiSelectFilter({
  label,
  options,
  selected,
  onChange,
  loading = false,
}: {
  label: string;
  options: string[];
  selected: string[];
  onChange: (selected: string[]) => void;
  loading?: boolean;
}) {
  const [open, setOpen] = useState(false);
  const labelId = useId();
  return (
    <div className="space-y-2">
      <Label id={labelId}>
        {label}
        {selected.length > 0 && ` (${selected.length})`}
      </Label>
      <Popover open={open && !loading} onOpenChange={setOpen}>
        <PopoverTrigger asChild>
          <Button
            variant="outline"
            role="combobox"
            aria-labelledby={labelId}
            aria-expanded={open && !loading}
            disabled={loading}
            className="w-full justify-between font-normal"
          >
            {loading ? (
              <span className="flex items-center gap-2">
                <Loader2Icon className="animate-spin" />
                Loading...
              </span>
            ) : (
              <>
                <span className={cn('truncate', selected.length === 0 && 'text-muted-foreground')}>
                  {selected.length === 0 ? 'Select...' : `${selected.length} selected`}
                </span>
                <ChevronDownIcon className="opacity-50" />
              </>
            )}
          </Button>
        </PopoverTrigger>
        <PopoverContent className="w-(--radix-popover-trigger-width) p-0" align="start">
          <Command>
            <CommandInput placeholder={`Search ${label.toLowerCase()}...`} />
            <CommandList>
              <CommandEmpty>No options found.</CommandEmpty>
              <CommandGroup>
                {options.map((option) => (
                  <CommandItem key={option} value={option} onSelect={() => onChange(toggleEntry(selected, option))}>
                    <Checkbox checked={selected.includes(option)} tabIndex={-1} aria-hidden className="pointer-events-none" />
                    <span>{option}</span>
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

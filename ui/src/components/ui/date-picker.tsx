import { format } from 'date-fns';
import { CalendarIcon } from 'lucide-react';
import { useState } from 'react';
import { cn } from '@/lib/utils';
import { Button } from './button';
import { Calendar } from './calendar';
import { Popover, PopoverContent, PopoverTrigger } from './popover';

// A one-day picker; the chosen day reads in the long form, as January 10th, 2025, or in
// `dayFormat` (a date-fns pattern) where the long form does not fit; the long form is its title.
export function DatePicker({
  value,
  onChange,
  placeholder = 'Pick a date',
  dayFormat = 'PPP',
  className,
}: {
  value: Date | null | undefined;
  onChange: (date: Date | undefined) => void;
  placeholder?: string;
  dayFormat?: string;
  className?: string;
}) {
  const [open, setOpen] = useState(false);
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button
          variant="outline"
          data-empty={!value}
          title={value ? format(value, 'PPP') : undefined}
          className={cn('w-full justify-start text-left font-normal data-[empty=true]:text-muted-foreground', className)}
        >
          <CalendarIcon />
          {value ? format(value, dayFormat) : <span>{placeholder}</span>}
        </Button>
      </PopoverTrigger>
      <PopoverContent className="w-auto p-0" align="start">
        <Calendar
          mode="single"
          selected={value ?? undefined}
          onSelect={(date) => {
            onChange(date);
            setOpen(false);
          }}
          autoFocus
        />
      </PopoverContent>
    </Popover>
  );
}

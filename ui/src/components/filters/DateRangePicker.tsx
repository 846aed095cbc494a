import { format } from 'date-fns';
import { CalendarIcon } from 'lucide-react';
import { useState } from 'react';
import type { DateRange } from 'react-day-picker';
import { Button } from '@/components/ui/button';
import { Calendar } from '@/components/ui/calendar';
import { Popover, PopoverContent, PopoverTrigger } from '@/components/ui/popover';
import { cn } from '@/lib/utils';

export type { DateRange };

// "Jan 5 - Feb 2", "From Jan 5", or "All".
export function rangeText(value: DateRange | undefined): string {
  const day = (date: Date) => format(date, 'MMM d');
  if (value?.from && value.to) return `${day(value.from)} - ${day(value.to)}`;
  if (value?.from) return `From ${day(value.from)}`;
  return 'All';
}

// The range after a click on `day`: a first pick (or a pick after a complete range) sets the
// start only; the next sets the end, and one before the start becomes the start.
export function nextRange(current: DateRange | undefined, day: Date): DateRange {
  if (!current?.from || current.to) return { from: day, to: undefined };
  if (day < current.from) return { from: day, to: current.from };
  return { from: current.from, to: day };
}

export function DateRangePicker({
  label,
  value,
  onChange,
  className,
}: {
  label: string;
  value: DateRange | undefined;
  onChange: (range: DateRange | undefined) => void;
  className?: string;
}) {
  const [open, setOpen] = useState(false);
  const empty = !value?.from;
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="outline" className={cn('justify-start text-left font-normal', empty && 'text-muted-foreground', className)}>
          <CalendarIcon />
          <span className="text-muted-foreground">{label}:</span>
          <span>{rangeText(value)}</span>
        </Button>
      </PopoverTrigger>
      <PopoverContent className="w-auto p-0" align="start">
        <Calendar
          mode="range"
          numberOfMonths={2}
          defaultMonth={value?.from ?? new Date()}
          selected={value}
          onSelect={(_range, day) => onChange(nextRange(value, day))}
          autoFocus
        />
        {!empty && (
          <div className="flex items-center justify-between border-t p-2">
            <Button variant="ghost" size="sm" onClick={() => onChange(undefined)}>
              Clear
            </Button>
            <Button size="sm" onClick={() => setOpen(false)}>
              Done
            </Button>
          </div>
        )}
      </PopoverContent>
    </Popover>
  );
}

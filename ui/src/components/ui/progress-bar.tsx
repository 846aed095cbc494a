// A bar that fills as `value` nears `max`, for a screen reader a progress bar named by what it
// counts (`label`) and read as `valueText` when given, else as its figures.
import { cn } from '@/lib/utils';

export function ProgressBar({
  label,
  value,
  max,
  valueText,
  className,
  fillClassName,
}: {
  label: string;
  value: number;
  max: number;
  valueText?: string;
  className?: string;
  fillClassName: string;
}) {
  const width = max > 0 ? Math.min(100, (value / max) * 100) : 0;
  return (
    <div
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={max}
      aria-valuenow={value}
      aria-valuetext={valueText}
      className={cn('h-2 w-full overflow-hidden rounded-full bg-muted', className)}
    >
      <div className={cn('h-full transition-all', fillClassName)} style={{ width: `${width}%` }} />
    </div>
  );
}

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Input } from '@/components/ui/input';
import { cn } from '@/lib/utils';

// A text field that reports its text once typing pauses for `delay` ms.
export function DebouncedSearchInput({
  value,
  onChange,
  delay = 400,
  placeholder,
  icon,
  className,
}: {
  value: string;
  onChange: (text: string) => void;
  delay?: number;
  placeholder?: string;
  icon?: ReactNode;
  className?: string;
}) {
  const [text, setText] = useState(value);
  const outer = useRef(value);
  const report = useRef(onChange);
  report.current = onChange;

  useEffect(() => {
    outer.current = value;
    setText(value);
  }, [value]);

  useEffect(() => {
    const timer = setTimeout(() => {
      if (text !== outer.current) report.current(text);
    }, delay);
    return () => clearTimeout(timer);
  }, [text, delay]);

  return (
    <div className="relative">
      {icon && (
        <span className="pointer-events-none absolute left-3 top-1/2 -translate-y-1/2 text-muted-foreground [&_svg]:size-4">
          {icon}
        </span>
      )}
      <Input
        value={text}
        placeholder={placeholder}
        onChange={(event) => setText(event.target.value)}
        className={cn(icon && 'pl-9', className)}
      />
    </div>
  );
}

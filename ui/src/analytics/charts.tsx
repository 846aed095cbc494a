// The chart card (with its loading, failed and empty states), the "Top N" picker, tooltip and
// bar charts shared by the analytics cards.
import { AlertCircleIcon, BarChart3Icon, type LucideIcon } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Bar, BarChart, CartesianGrid, Cell, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { toggleEntry } from '@/components/filters/toggle';
import { Button } from '@/components/ui/button';
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from '@/components/ui/card';
import { Checkbox } from '@/components/ui/checkbox';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { Skeleton } from '@/components/ui/skeleton';
import { errorText } from '@/lib/errors';
import { cn } from '@/lib/utils';
import { caseTypeColor, categoricalColor, formatAxisValue, formatNumber, formatPercent, middleTruncate, truncateLabel } from './format';
import type { ChartDataPoint } from './types';

export function ErrorPanel({ error, height }: { error: unknown; height: number }) {
  return (
    <div className="flex flex-col items-center justify-center gap-2 text-sm text-destructive" style={{ height }}>
      <AlertCircleIcon className="size-6" />
      <span>{errorText(error)}</span>
    </div>
  );
}

// The nearest ancestor that scrolls, or null for the window.
function scroller(el: HTMLElement): HTMLElement | null {
  for (let p = el.parentElement; p; p = p.parentElement) {
    const y = getComputedStyle(p).overflowY;
    if (y === 'auto' || y === 'scroll') return p;
  }
  return null;
}

// Its children drawn once the box has come into view or been scrolled past (at once where the
// browser cannot tell); until then an empty box of the same height keeps the page's layout.
function DrawnInView({ height, className, children }: { height: number; className?: string; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [seen, setSeen] = useState(() => typeof IntersectionObserver === 'undefined');
  useEffect(() => {
    if (seen || !box.current) return;
    // The view reaches up without end, so a jump past the box counts as a sight of it.
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setSeen(true);
      },
      { root: scroller(box.current), rootMargin: '100000px 0px 0px 0px' },
    );
    observer.observe(box.current);
    return () => observer.disconnect();
  }, [seen]);
  return (
    <div ref={box} style={{ height }} className={className}>
      {seen && children}
    </div>
  );
}

// What a chart card shows while its data loads, fails or is empty: a placeholder, the failure's
// text (or `failureText`) and `emptyText` with its hint, each in a box of the chart's height.
// The chart itself is drawn once it comes into view, in a box of that height, or at once and at
// its own height when `eager`.
export function ChartCard({
  title,
  description,
  loading,
  error,
  failureText,
  empty,
  emptyText = 'No data available',
  emptyHint,
  emptyIcon: EmptyIcon = BarChart3Icon,
  round = false,
  eager = false,
  height = 300,
  action,
  testId,
  className,
  children,
}: {
  title: ReactNode;
  description?: string;
  loading?: boolean;
  error?: unknown;
  failureText?: string;
  empty?: boolean;
  emptyText?: string;
  emptyHint?: string;
  emptyIcon?: LucideIcon;
  // A round placeholder, for a donut.
  round?: boolean;
  eager?: boolean;
  height?: number;
  action?: ReactNode;
  testId?: string;
  // The classes of the box the chart is drawn in.
  className?: string;
  children?: ReactNode;
}) {
  let body: ReactNode;
  if (loading)
    body = round ? (
      <div className="flex items-center justify-center" style={{ height }}>
        <Skeleton className="size-[280px] rounded-full" />
      </div>
    ) : (
      <Skeleton className="w-full" style={{ height }} />
    );
  else if (error) body = <ErrorPanel error={failureText ?? error} height={height} />;
  else if (empty)
    body = (
      <div className="flex flex-col items-center justify-center gap-2 text-sm text-muted-foreground" style={{ height }}>
        <EmptyIcon className="size-6" />
        <span>{emptyText}</span>
        {emptyHint && <span className="-mt-1 text-xs">{emptyHint}</span>}
      </div>
    );
  else if (eager) body = children;
  else
    body = (
      <DrawnInView height={height} className={className}>
        {children}
      </DrawnInView>
    );
  return (
    <Card className="gap-4" data-testid={testId}>
      <CardHeader className={cn('flex flex-row justify-between gap-2', description ? 'items-start' : 'items-center')}>
        <div className="flex flex-col gap-1">
          <CardTitle className="flex items-center gap-2">{title}</CardTitle>
          {description && <CardDescription>{description}</CardDescription>}
        </div>
        {action && <div className="flex items-center gap-2">{action}</div>}
      </CardHeader>
      <CardContent>{body}</CardContent>
    </Card>
  );
}

// A "Top N" picker: how many of the first entries a chart shows.
export function TopNSelect({
  value,
  choices,
  onChange,
  label,
}: {
  value: number;
  choices: readonly number[];
  onChange: (n: number) => void;
  label: string;
}) {
  return (
    <Select value={String(value)} onValueChange={(v) => onChange(Number(v))}>
      <SelectTrigger size="sm" className="w-[100px]" aria-label={label}>
        <SelectValue />
      </SelectTrigger>
      <SelectContent>
        {choices.map((n) => (
          <SelectItem key={n} value={String(n)}>{`Top ${n}`}</SelectItem>
        ))}
      </SelectContent>
    </Select>
  );
}

// The case types a chart draws, each with its colour, and All / Clear; none checked draws all.
export function CaseTypeChecks({
  caption,
  captionClassName,
  types,
  selected,
  onChange,
  idPrefix,
}: {
  caption: string;
  captionClassName: string;
  types: readonly string[];
  selected: string[];
  onChange: (selected: string[]) => void;
  idPrefix: string;
}) {
  const every = selected.length === types.length;
  return (
    <>
      <div className="mb-1 flex items-center justify-between">
        <span className={captionClassName}>{caption}</span>
        <Button size="sm" variant="ghost" onClick={() => onChange(every ? [] : [...types])}>
          {every ? 'Clear' : 'All'}
        </Button>
      </div>
      <div className="flex max-h-48 flex-col gap-2 overflow-y-auto">
        {types.map((type) => (
          <label key={type} className="flex items-center gap-2 text-sm" htmlFor={`${idPrefix}-${type}`}>
            <Checkbox
              id={`${idPrefix}-${type}`}
              checked={selected.length === 0 || selected.includes(type)}
              onCheckedChange={() => onChange(toggleEntry(selected, type))}
            />
            <span className="size-2 rounded-full" style={{ background: caseTypeColor(type) }} />
            {type}
          </label>
        ))}
      </div>
    </>
  );
}

type TooltipEntry = { name?: string | number; value?: unknown; payload?: Record<string, unknown> };

export function ChartTooltip({
  active,
  label,
  payload,
  total,
  formatter = formatNumber,
  showPercent = false,
  labelOf,
}: {
  active?: boolean;
  label?: unknown;
  payload?: readonly TooltipEntry[];
  total?: number;
  formatter?: (v: number) => string;
  showPercent?: boolean;
  labelOf?: (entry: TooltipEntry) => string | undefined;
}) {
  if (!active || !payload || payload.length === 0) return null;
  const first = payload[0];
  const value = Number(first.value ?? 0);
  const shown = labelOf?.(first) ?? (label !== undefined && label !== null && label !== '' ? String(label) : String(first.name ?? ''));
  return (
    <div className="min-w-[120px] rounded-md border bg-popover px-3 py-2 text-popover-foreground shadow-md">
      <div className="text-sm font-medium">{shown}</div>
      <div className="text-lg font-semibold">{formatter(value)}</div>
      {showPercent && total !== undefined && total > 0 && (
        <div className="text-xs text-muted-foreground">{formatPercent(value, total)}</div>
      )}
    </div>
  );
}

// A bar's colour from its label and position; without one every bar has the chart's colour.
type BarColor = (label: string, index: number) => string;
export const byPosition: BarColor = (_, i) => categoricalColor(i);

const HOVER_BAND = { fill: 'rgba(128, 128, 128, 0.2)' };

type TickProps = { x?: number | string; y?: number | string; payload?: { value?: unknown } };

// A category label on one line, right-aligned against the bars (the library would wrap it), cut
// at its end or in its middle; the whole label is its hover text.
export function lineTick(labelLength: number, fontSize = 11, cut: 'end' | 'middle' = 'end') {
  return function LineTick({ x, y, payload }: TickProps) {
    const full = String(payload?.value ?? '');
    const text = cut === 'middle' ? middleTruncate(full, labelLength) : truncateLabel(full, labelLength);
    return (
      <text x={Number(x)} y={Number(y)} dy={4} textAnchor="end" fontSize={fontSize} fill="currentColor" className="fill-muted-foreground">
        <title>{full}</title>
        {text}
      </text>
    );
  };
}

export function VerticalBarChart({
  data,
  color = '#3B82F6',
  showGrid = true,
  showTooltip = true,
  animate = false,
  colorOf,
}: {
  data: ChartDataPoint[];
  color?: string;
  showGrid?: boolean;
  showTooltip?: boolean;
  animate?: boolean;
  colorOf?: BarColor;
}) {
  if (data.length === 0) return null;
  return (
    <ResponsiveContainer width="100%" height="100%">
      <BarChart data={data} margin={{ top: 10, right: 10, left: 0, bottom: 20 }}>
        {showGrid && <CartesianGrid strokeDasharray="3 3" vertical={false} />}
        <XAxis dataKey="label" interval={0} angle={-45} textAnchor="end" height={90} tick={{ fontSize: 12 }} tickLine={false} axisLine={false} />
        <YAxis tickFormatter={formatAxisValue} allowDecimals={false} />
        {showTooltip && <Tooltip cursor={HOVER_BAND} content={<ChartTooltip />} />}
        <Bar dataKey="value" fill={color} radius={[4, 4, 0, 0]} isAnimationActive={animate}>
          {colorOf && data.map((p, i) => <Cell key={p.label} fill={colorOf(p.label, i)} />)}
        </Bar>
      </BarChart>
    </ResponsiveContainer>
  );
}

export function HorizontalBarChart({
  data,
  color = '#3B82F6',
  showGrid = true,
  showTooltip = true,
  animate = false,
  colorOf,
  labelLength = 25,
  labelWidth = 150,
  fontSize,
  labelCut,
}: {
  data: ChartDataPoint[];
  color?: string;
  showGrid?: boolean;
  showTooltip?: boolean;
  animate?: boolean;
  colorOf?: BarColor;
  labelLength?: number;
  labelCut?: 'end' | 'middle';
  labelWidth?: number;
  fontSize?: number;
}) {
  if (data.length === 0) return null;
  return (
    <ResponsiveContainer width="100%" height="100%">
      <BarChart data={data} layout="vertical" margin={{ top: 10, right: 30, left: 10, bottom: 10 }}>
        {showGrid && <CartesianGrid strokeDasharray="3 3" horizontal={false} />}
        <XAxis type="number" tickFormatter={formatAxisValue} textAnchor="middle" allowDecimals={false} />
        <YAxis
          type="category"
          dataKey="label"
          width={labelWidth}
          interval={0}
          tick={lineTick(labelLength, fontSize, labelCut)}
        />
        {showTooltip && <Tooltip cursor={HOVER_BAND} content={<ChartTooltip />} />}
        <Bar dataKey="value" fill={color} radius={[0, 4, 4, 0]} isAnimationActive={animate}>
          {colorOf && data.map((p, i) => <Cell key={p.label} fill={colorOf(p.label, i)} />)}
        </Bar>
      </BarChart>
    </ResponsiveContainer>
  );
}

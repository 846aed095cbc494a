import { Slot } from '@radix-ui/react-slot';
import { cva } from 'class-variance-authority';
import type { ComponentProps } from 'react';
import { cn } from '@/lib/utils';

const BADGE_VARIANTS = {
  default: 'border-transparent bg-primary text-primary-foreground',
  secondary: 'border-transparent bg-secondary text-secondary-foreground',
  destructive: 'border-transparent bg-destructive text-destructive-foreground',
  outline: 'text-foreground',
  active: 'border-transparent bg-green-100 text-green-800',
  closed: 'border-transparent bg-slate-100 text-slate-800',
  inactive: 'border-transparent bg-yellow-100 text-yellow-800',
  criminal: 'border-transparent bg-red-100 text-red-800',
  civil: 'border-transparent bg-blue-100 text-blue-800',
  traffic: 'border-transparent bg-orange-100 text-orange-800',
  'non-traffic': 'border-transparent bg-purple-100 text-purple-800',
  'landlord-tenant': 'border-transparent bg-teal-100 text-teal-800',
} as const;

export type BadgeVariant = keyof typeof BADGE_VARIANTS;

export const badgeVariants = cva(
  'inline-flex w-fit shrink-0 items-center justify-center gap-1 overflow-hidden whitespace-nowrap rounded-full border px-2 py-0.5 text-xs font-medium [&>svg]:pointer-events-none [&>svg]:size-3',
  { variants: { variant: BADGE_VARIANTS }, defaultVariants: { variant: 'default' } },
);

const isVariant = (value: unknown): value is BadgeVariant =>
  typeof value === 'string' && Object.prototype.hasOwnProperty.call(BADGE_VARIANTS, value);

// A value that is no variant key gives the plain pill without variant colours.
export function Badge({
  className,
  variant = 'default',
  asChild = false,
  ...props
}: ComponentProps<'span'> & { variant?: BadgeVariant | string | null; asChild?: boolean }) {
  const Comp = asChild ? Slot : 'span';
  const known = isVariant(variant) ? variant : null;
  return (
    <Comp
      data-slot="badge"
      data-variant={known ?? undefined}
      className={cn(badgeVariants({ variant: known }), className)}
      {...props}
    />
  );
}

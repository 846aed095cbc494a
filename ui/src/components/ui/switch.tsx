import * as SwitchPrimitive from '@radix-ui/react-switch';
import type { ComponentProps } from 'react';
import { cn } from '@/lib/utils';
import { busyLook, busyProps } from './busy';
import { focusRing } from './focus-ring';

// `busy` while the switch's change is sent: it keeps the focus, looks disabled and does not turn.
export function Switch({ className, busy = false, onClick, ...props }: ComponentProps<typeof SwitchPrimitive.Root> & { busy?: boolean }) {
  return (
    <SwitchPrimitive.Root
      data-slot="switch"
      className={cn(
        focusRing,
        'peer inline-flex h-5 w-9 shrink-0 items-center rounded-full border border-transparent shadow-xs transition-all disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:bg-primary data-[state=unchecked]:bg-input',
        busyLook,
        className,
      )}
      {...props}
      {...(busy ? busyProps : { onClick })}
    >
      <SwitchPrimitive.Thumb
        data-slot="switch-thumb"
        className="pointer-events-none block size-4 rounded-full bg-background ring-0 transition-transform data-[state=checked]:translate-x-4 data-[state=unchecked]:translate-x-0"
      />
    </SwitchPrimitive.Root>
  );
}

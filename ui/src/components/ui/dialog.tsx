import * as DialogPrimitive from '@radix-ui/react-dialog';
import { XIcon } from 'lucide-react';
import { createContext, useContext, useRef, type ComponentProps, type RefObject } from 'react';
import { cn } from '@/lib/utils';
import { focusRing } from './focus-ring';

// The element a dialog gives focus back to when it closes: the one focused as it opened or, when
// that is an item of a menu (which closes as the dialog opens), the button that opened the menu.
function openerOf(active: Element | null): HTMLElement | null {
  let opener = active;
  for (let depth = 0; depth < 4; depth++) {
    const menu = opener?.closest('[role="menu"]');
    if (!menu) break;
    const trigger = menu.getAttribute('aria-labelledby');
    opener = trigger ? document.getElementById(trigger) : null;
  }
  return opener instanceof HTMLElement && opener !== document.body ? opener : null;
}

const OpenerContext = createContext<RefObject<HTMLElement | null> | null>(null);

// Dialogs here are opened by state rather than by a DialogTrigger, so Radix knows no element to
// return focus to; the opener is taken while the dialog's first open render runs, before the
// menu that may have opened it leaves the page.
export function Dialog({ open, ...props }: ComponentProps<typeof DialogPrimitive.Root>) {
  const opener = useRef<HTMLElement | null>(null);
  const shown = useRef(false);
  if (open && !shown.current) opener.current = openerOf(document.activeElement);
  shown.current = open === true;
  return (
    <OpenerContext.Provider value={opener}>
      <DialogPrimitive.Root data-slot="dialog" open={open} {...props} />
    </OpenerContext.Provider>
  );
}
export const DialogTrigger = (props: ComponentProps<typeof DialogPrimitive.Trigger>) => (
  <DialogPrimitive.Trigger data-slot="dialog-trigger" {...props} />
);
export const DialogClose = (props: ComponentProps<typeof DialogPrimitive.Close>) => (
  <DialogPrimitive.Close data-slot="dialog-close" {...props} />
);

// `focusAfterClose` names where the focus goes when the element that opened the dialog can no
// longer take it (it left the page or was disabled meanwhile): a row, a list, a control nearby.
// It hears that element, which keeps its attributes after it left the page.
export function DialogContent({
  className,
  children,
  showCloseButton = true,
  onCloseAutoFocus,
  focusAfterClose,
  ...props
}: ComponentProps<typeof DialogPrimitive.Content> & {
  showCloseButton?: boolean;
  focusAfterClose?: (opener: HTMLElement | null) => HTMLElement | null | undefined;
}) {
  const opener = useContext(OpenerContext);
  return (
    <DialogPrimitive.Portal>
      <DialogPrimitive.Overlay data-slot="dialog-overlay" className="fixed inset-0 z-50 bg-black/50" />
      <DialogPrimitive.Content
        data-slot="dialog-content"
        // Content never widens the box: the one track and every child may shrink below their
        // content's width, so long names wrap or truncate inside it.
        className={cn(
          'fixed left-1/2 top-1/2 z-50 grid w-full max-w-[calc(100%-2rem)] grid-cols-[minmax(0,1fr)] -translate-x-1/2 -translate-y-1/2 gap-4 rounded-lg border bg-background p-6 break-words shadow-lg sm:max-w-lg [&>*]:min-w-0',
          className,
        )}
        onCloseAutoFocus={(event) => {
          onCloseAutoFocus?.(event);
          if (event.defaultPrevented) return;
          const openedBy = opener?.current ?? null;
          for (const find of [() => openedBy, focusAfterClose]) {
            const target = find?.(openedBy);
            if (!target?.isConnected) continue;
            event.preventDefault();
            target.focus();
            if (document.activeElement === target) return;
          }
        }}
        {...props}
      >
        {children}
        {showCloseButton && (
          <DialogPrimitive.Close
            data-slot="dialog-close"
            className={cn(
              focusRing,
              'absolute right-4 top-4 rounded-xs opacity-70 transition-opacity hover:opacity-100 focus-visible:opacity-100 [&_svg]:size-4',
            )}
          >
            <XIcon />
            <span className="sr-only">Close</span>
          </DialogPrimitive.Close>
        )}
      </DialogPrimitive.Content>
    </DialogPrimitive.Portal>
  );
}

export function DialogHeader({ className, ...props }: ComponentProps<'div'>) {
  return <div data-slot="dialog-header" className={cn('flex flex-col gap-2 text-center sm:text-left', className)} {...props} />;
}

export function DialogFooter({ className, ...props }: ComponentProps<'div'>) {
  return (
    <div
      data-slot="dialog-footer"
      className={cn('flex flex-col-reverse gap-2 sm:flex-row sm:flex-wrap sm:justify-end', className)}
      {...props}
    />
  );
}

export function DialogTitle({ className, ...props }: ComponentProps<typeof DialogPrimitive.Title>) {
  return (
    <DialogPrimitive.Title data-slot="dialog-title" className={cn('text-lg font-semibold leading-none', className)} {...props} />
  );
}

export function DialogDescription({ className, ...props }: ComponentProps<typeof DialogPrimitive.Description>) {
  return (
    <DialogPrimitive.Description
      data-slot="dialog-description"
      className={cn('text-sm text-muted-foreground', className)}
      {...props}
    />
  );
}

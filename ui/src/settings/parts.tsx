// Small pieces shared by the settings tabs: the tab heading, the message box, a spinner and
// the masked secret field.
import { AlertCircleIcon, CheckCircle2Icon, EyeIcon, EyeOffIcon, Loader2Icon } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { Input } from '@/components/ui/input';
import { cn } from '@/lib/utils';

export type Message = { success: boolean; text: string };

export function TabHeading({ title, description }: { title: string; description: string }) {
  return (
    <div>
      <h2 className="text-2xl font-bold tracking-tight">{title}</h2>
      <p className="text-sm text-muted-foreground">{description}</p>
    </div>
  );
}

export function Spinner({ className }: { className?: string }) {
  return <Loader2Icon aria-hidden className={cn('size-4 animate-spin', className)} />;
}

export function MessageBox({ message }: { message: Message | null }) {
  if (!message) return null;
  const Icon = message.success ? CheckCircle2Icon : AlertCircleIcon;
  return (
    <div
      role={message.success ? 'status' : 'alert'}
      className={cn(
        'flex items-center gap-2 rounded-lg p-3 text-sm',
        message.success
          ? 'bg-green-50 text-green-800 dark:bg-green-950/40 dark:text-green-200'
          : 'bg-red-50 text-red-800 dark:bg-red-950/40 dark:text-red-200',
      )}
    >
      <Icon className="size-4 shrink-0" />
      <span className="min-w-0 [overflow-wrap:anywhere]">{message.text}</span>
    </div>
  );
}

// A password-style box with an eye button that shows or hides the text. The text is masked
// at first and the box opts out of the browser's password saving and spelling checks.
export function SecretInput({
  id,
  value,
  placeholder,
  onChange,
  label,
  extra,
}: {
  id: string;
  value: string;
  placeholder: string;
  onChange: (text: string) => void;
  label: string;
  extra?: ReactNode;
}) {
  const [shown, setShown] = useState(false);
  const Eye = shown ? EyeOffIcon : EyeIcon;
  return (
    <div className="relative">
      <Input
        id={id}
        type={shown ? 'text' : 'password'}
        value={value}
        placeholder={placeholder}
        autoComplete="new-password"
        spellCheck={false}
        className={extra ? 'pr-16' : 'pr-9'}
        onChange={(e) => onChange(e.target.value)}
      />
      <div className="absolute inset-y-0 right-1 flex items-center gap-0.5">
        {extra}
        <button
          type="button"
          aria-label={shown ? `Hide ${label}` : `Show ${label}`}
          className="rounded p-1.5 text-muted-foreground hover:text-foreground"
          onClick={() => setShown((s) => !s)}
        >
          <Eye className="size-4" />
        </button>
      </div>
    </div>
  );
}

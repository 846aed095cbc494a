// Pieces of the small edit dialogs of the account tabs: a field's text kept in step with the
// stored value, a labelled text field, the error line and the Cancel / Save footer whose Save
// shows "Saving..." while it runs.
import { useEffect, useState } from 'react';
import { Button } from '@/components/ui/button';
import { DialogFooter } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Spinner } from './parts';

// The text of a field that starts as `value` and is reset only when `value` itself changes: a
// renewed session object with the same values leaves half-typed text alone.
export function useFieldText(value: string): [string, (text: string) => void] {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return [text, setText];
}

export function TextField({
  id,
  label,
  placeholder,
  value,
  onChange,
}: {
  id: string;
  label: string;
  placeholder: string;
  value: string;
  onChange: (text: string) => void;
}) {
  return (
    <div className="space-y-2">
      <Label htmlFor={id}>{label}</Label>
      <Input id={id} placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}

export function FormError({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p role="alert" className="text-sm text-destructive">
      {text}
    </p>
  );
}

export function SaveFooter({
  saving,
  disabled = false,
  label,
  onCancel,
  onSave,
}: {
  saving: boolean;
  disabled?: boolean;
  label: string;
  onCancel: () => void;
  onSave: () => void;
}) {
  return (
    <DialogFooter>
      <Button variant="outline" onClick={onCancel}>
        Cancel
      </Button>
      <Button disabled={disabled} busy={saving} onClick={onSave}>
        {saving ? (
          <>
            <Spinner />
            Saving...
          </>
        ) : (
          label
        )}
      </Button>
    </DialogFooter>
  );
}

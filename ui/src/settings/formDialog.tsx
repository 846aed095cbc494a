// Pieces of the small edit dialogs of the account tabs: a labelled text field, the error line
// and the Cancel / Save footer whose Save shows "Saving..." while it runs.
import { Button } from '@/components/ui/button';
import { DialogFooter } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Spinner } from './parts';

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
      <Button disabled={saving || disabled} onClick={onSave}>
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

import { XIcon } from 'lucide-react';
import { useId, useState, type KeyboardEvent } from 'react';
import { Label } from '@/components/ui/label';

const COMMIT_KEYS = new Set(['Enter', ',', 'Tab']);

// Free-text tags: Enter, comma or Tab commits the typed word; Backspace in an empty field
// removes the last tag.
export function TagInput({
  label,
  tags,
  onChange,
  placeholder,
  helpText,
}: {
  label: string;
  tags: string[];
  onChange: (tags: string[]) => void;
  placeholder?: string;
  helpText?: string;
}) {
  const [text, setText] = useState('');
  const id = useId();

  const commit = () => {
    const word = text.trim();
    if (word !== '' && !tags.includes(word)) onChange([...tags, word]);
    setText('');
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (COMMIT_KEYS.has(event.key)) {
      event.preventDefault();
      commit();
    } else if (event.key === 'Backspace' && text === '' && tags.length > 0) {
      onChange(tags.slice(0, -1));
    }
  };

  return (
    <div className="space-y-2">
      <Label htmlFor={id}>{label}</Label>
      <div className="input flex min-h-9 flex-wrap items-center gap-1.5 px-2 py-1.5">
        {tags.map((tag) => (
          <span key={tag} className="inline-flex items-center gap-1 rounded bg-blue-100 px-2 py-0.5 text-xs text-blue-800">
            {tag}
            <button
              type="button"
              aria-label={`Remove ${tag}`}
              className="rounded hover:text-blue-950"
              onClick={() => onChange(tags.filter((t) => t !== tag))}
            >
              <XIcon className="size-3" />
            </button>
          </span>
        ))}
        <input
          id={id}
          value={text}
          placeholder={tags.length === 0 ? placeholder : undefined}
          onChange={(event) => setText(event.target.value)}
          onKeyDown={onKeyDown}
          onBlur={() => {
            if (text.trim() !== '') commit();
          }}
          className="min-w-[6rem] flex-1 border-0 bg-transparent p-0 text-sm outline-none placeholder:text-muted-foreground"
        />
      </div>
      {helpText && <p className="text-xs text-muted-foreground">{helpText}</p>}
    </div>
  );
}

import { ChevronDownIcon } from 'lucide-react';
import { cn } from '@/lib/utils';
import { ChecklistPicker } from './ChecklistPicker';

export function MultiSelectFilter({
  label,
  options,
  selected,
  onChange,
  loading = false,
}: {
  label: string;
  options: string[];
  selected: string[];
  onChange: (selected: string[]) => void;
  loading?: boolean;
}) {
  return (
    <ChecklistPicker
      label={label}
      options={options}
      keyOf={(option) => option}
      selected={selected}
      onChange={onChange}
      loading={loading}
      searchPlaceholder={`Search ${label.toLowerCase()}...`}
      emptyText="No options found."
      triggerClassName="justify-between"
      triggerText={
        <>
          <span className={cn('truncate', selected.length === 0 && 'text-muted-foreground')}>
            {selected.length === 0 ? 'Select...' : `${selected.length} selected`}
          </span>
          <ChevronDownIcon className="opacity-50" />
        </>
      }
      renderOption={(option) => <span>{option}</span>}
    />
  );
}

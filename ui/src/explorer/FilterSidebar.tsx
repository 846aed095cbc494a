// The filter sidebar of the Lead Explorer: every control writes through the store's
// updateFilter; hidden controls keep their values.
import { ChevronDownIcon, FolderOpenIcon, SaveIcon, SearchIcon, XIcon } from 'lucide-react';
import { useState, type ReactNode } from 'react';
import { DebouncedSearchInput, MultiSelectFilter, StatuteMultiSelect, TagInput } from '@/components/filters';
import { Button } from '@/components/ui/button';
import { DatePicker } from '@/components/ui/date-picker';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from '@/components/ui/select';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/components/ui/tooltip';
import { cn } from '@/lib/utils';
import { useAppStore } from '@/store/appStore';
import { dateKey, type StoreFilter } from '@/store/defaults';
import {
  caseTypeChange,
  centsOf,
  dayDate,
  dollarsText,
  FALLBACK_CASE_TYPES,
  FILING_PRESETS,
  filingPreset,
  firstCaseType,
  isCivilSide,
  isCriminalSide,
  list,
} from './filterModel';
import { useContextualOptions, useFilterOptions } from './useFilterOptions';

// The long form ("November 15th, 2026") does not fit a half-width field of the sidebar; the
// short one does, in the small text of the quick buttons above.
const SHORT_DAY = 'MMM d, yyyy';
const DAY_FIELD = "min-w-0 gap-1 px-2 text-xs [&_svg:not([class*='size-'])]:size-3.5";

type DateKey = 'filing_date_from' | 'filing_date_to' | 'next_hearing_from' | 'next_hearing_to';

function IconAction({ label, onClick, children }: { label: string; onClick: () => void; children: ReactNode }) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button variant="ghost" size="icon-sm" aria-label={label} onClick={onClick}>
          {children}
        </Button>
      </TooltipTrigger>
      <TooltipContent>{label}</TooltipContent>
    </Tooltip>
  );
}

function Field({ label, children }: { label?: string; children: ReactNode }) {
  return (
    <div className="space-y-2">
      {label && <Label>{label}</Label>}
      {children}
    </div>
  );
}

export function FilterSidebar({ onOpenSaved, onOpenSave }: { onOpenSaved: () => void; onOpenSave: () => void }) {
  const filter = useAppStore((s) => s.filter);
  const updateFilter = useAppStore((s) => s.updateFilter);
  const resetFilter = useAppStore((s) => s.resetFilter);
  const [advanced, setAdvanced] = useState(false);
  const options = useFilterOptions();
  const contextual = useContextualOptions(filter, advanced);

  const caseType = firstCaseType(filter);
  const shownType = caseType ?? 'Criminal';
  const typeOptions = options.data ? list(options.data.case_types) : FALLBACK_CASE_TYPES;
  // The shown type is always offered, so the select never reads blank.
  const typeItems = typeOptions.includes(shownType) ? typeOptions : [shownType, ...typeOptions];
  const update = (fields: Partial<StoreFilter>) => updateFilter(fields);
  const setDay = (key: DateKey) => (date: Date | undefined) => update({ [key]: date ? dateKey(date) : undefined });
  const text = (value: string) => (value === '' ? undefined : value);

  return (
    <aside className="flex w-72 shrink-0 flex-col overflow-y-auto border-r p-4" data-testid="filter-sidebar">
      <div className="mb-4 flex items-center justify-between">
        <h2 className="font-semibold">Filters</h2>
        <div className="flex gap-1">
          <IconAction label="Saved Searches" onClick={onOpenSaved}>
            <FolderOpenIcon />
          </IconAction>
          <IconAction label="Save Search (Ctrl+S)" onClick={onOpenSave}>
            <SaveIcon />
          </IconAction>
          <IconAction label="Clear Filters" onClick={resetFilter}>
            <XIcon />
          </IconAction>
        </div>
      </div>

      <div className="space-y-4">
        <Field label="Case Type">
          <Select value={shownType} onValueChange={(value) => update(caseTypeChange(value))}>
            <SelectTrigger className="w-full" aria-label="Case Type">
              <SelectValue placeholder="Select case type" />
            </SelectTrigger>
            <SelectContent>
              {typeItems.map((type) => (
                <SelectItem key={type} value={type}>
                  {type}
                </SelectItem>
              ))}
            </SelectContent>
          </Select>
        </Field>

        <Field label="Search">
          <DebouncedSearchInput
            value={filter.search_text ?? ''}
            onChange={(value) => update({ search_text: text(value) })}
            placeholder="Docket #, caption..."
            icon={<SearchIcon className="size-4" />}
          />
        </Field>

        <MultiSelectFilter
          label="Case Status"
          options={list(options.data?.case_statuses)}
          selected={list(filter.case_statuses)}
          loading={options.isLoading}
          onChange={(case_statuses) => update({ case_statuses })}
        />

        <button
          type="button"
          className="flex items-center gap-1 text-sm font-medium text-link hover:text-link-hover"
          onClick={() => setAdvanced((shown) => !shown)}
        >
          {advanced ? 'Hide Advanced Filters' : 'Show Advanced Filters'}
          <ChevronDownIcon className={cn('size-4 transition-transform', advanced && 'rotate-180')} />
        </button>

        {advanced && (
          <>
            <MultiSelectFilter
              label="Counties"
              options={list(options.data?.counties)}
              selected={list(filter.counties)}
              onChange={(counties) => update({ counties })}
            />

            {isCriminalSide(caseType) && (
              <>
                <StatuteMultiSelect
                  label="Statutes"
                  options={list(contextual.data?.statutes)}
                  selected={list(filter.statutes)}
                  loading={contextual.isLoading}
                  onChange={(statutes) => update({ statutes })}
                />
                <MultiSelectFilter
                  label="Arresting Agency"
                  options={list(contextual.data?.arresting_agencies)}
                  selected={list(filter.arresting_agencies)}
                  onChange={(arresting_agencies) => update({ arresting_agencies })}
                />
                <MultiSelectFilter
                  label="Township"
                  options={list(contextual.data?.townships)}
                  selected={list(filter.townships)}
                  onChange={(townships) => update({ townships })}
                />
              </>
            )}

            {isCivilSide(caseType) && (
              <>
                <TagInput
                  label="Plaintiff Names"
                  tags={list(filter.plaintiff_names)}
                  placeholder="Type and press Enter..."
                  helpText="Press Enter, Tab, or comma to add. Matches any keyword."
                  onChange={(plaintiff_names) => update({ plaintiff_names })}
                />
                {caseType === 'Civil' && (
                  <Field label="Claim Amount Range ($)">
                    <div className="flex items-center gap-2">
                      <Input
                        type="number"
                        placeholder="Min"
                        aria-label="Minimum claim amount"
                        value={dollarsText(filter.claim_amount_min)}
                        onChange={(e) => update({ claim_amount_min: centsOf(e.target.value) })}
                      />
                      <span className="text-muted-foreground">-</span>
                      <Input
                        type="number"
                        placeholder="Max"
                        aria-label="Maximum claim amount"
                        value={dollarsText(filter.claim_amount_max)}
                        onChange={(e) => update({ claim_amount_max: centsOf(e.target.value) })}
                      />
                    </div>
                  </Field>
                )}
              </>
            )}

            <MultiSelectFilter
              label="Court"
              options={list(options.data?.courts)}
              selected={list(filter.courts)}
              onChange={(courts) => update({ courts })}
            />

            <Field label="Filing Date">
              <div className="flex flex-wrap gap-1">
                {FILING_PRESETS.map((preset) => (
                  <Button
                    key={preset.label}
                    variant="outline"
                    size="sm"
                    className="h-7 px-2 text-xs"
                    onClick={() => update(filingPreset(preset.days, new Date()))}
                  >
                    {preset.label}
                  </Button>
                ))}
              </div>
              <div className="grid grid-cols-2 gap-2">
                <DatePicker value={dayDate(filter.filing_date_from)} onChange={setDay('filing_date_from')} placeholder="From" dayFormat={SHORT_DAY} className={DAY_FIELD} />
                <DatePicker value={dayDate(filter.filing_date_to)} onChange={setDay('filing_date_to')} placeholder="To" dayFormat={SHORT_DAY} className={DAY_FIELD} />
              </div>
            </Field>

            <Field label="Next Hearing">
              <div className="grid grid-cols-2 gap-2">
                <DatePicker value={dayDate(filter.next_hearing_from)} onChange={setDay('next_hearing_from')} placeholder="From" dayFormat={SHORT_DAY} className={DAY_FIELD} />
                <DatePicker value={dayDate(filter.next_hearing_to)} onChange={setDay('next_hearing_to')} placeholder="To" dayFormat={SHORT_DAY} className={DAY_FIELD} />
              </div>
            </Field>

            <Field label="Defendant Name">
              <DebouncedSearchInput
                value={filter.defendant_name ?? ''}
                onChange={(value) => update({ defendant_name: text(value) })}
                placeholder="Search defendant..."
              />
            </Field>

            {isCriminalSide(caseType) && (
              <MultiSelectFilter
                label="Charge Grade"
                options={list(options.data?.charge_grades)}
                selected={list(filter.charge_grades)}
                onChange={(charge_grades) => update({ charge_grades })}
              />
            )}
          </>
        )}
      </div>
    </aside>
  );
}

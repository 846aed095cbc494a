export { DateRangePicker, type DateRange } from './DateRangePicker';
export { DebouncedSearchInput } from './DebouncedSearchInput';
export { MultiSelectFilter } from './MultiSelectFilter';
export { StatuteMultiSelect } from './StatuteMultiSelect';
export { TagInput } from './TagInput';

// Saving the stored filter under a name, and the list of the tenant's saved searches with
// apply and delete. Failures here are console lines only.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { XIcon } from 'lucide-react';
import { useState } from 'react';
import { Button } from '@/components/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/components/ui/dialog';
import { Input } from '@/components/ui/input';
import { Label } from '@/components/ui/label';
import { Textarea } from '@/components/ui/textarea';
import { queryKeys } from '@/lib/queryKeys';
import { useAppStore } from '@/store/appStore';
import type { StoreFilter } from '@/store/defaults';
import { useExplorerApi } from './api';
import type { SavedSearch } from './types';

export function useSavedSearches() {
  const api = useExplorerApi();
  return useQuery({ queryKey: queryKeys.savedSearches, queryFn: api.getSavedSearches });
}

// The filter of a saved search, or an error when its text is not a filter object.
export function parseSavedFilter(search: SavedSearch): StoreFilter {
  const parsed: unknown = JSON.parse(search.filters_json);
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) throw new Error('the saved filter is not an object');
  return parsed as StoreFilter;
}

export function SaveSearchDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      {/* Mounted anew on each opening, so the fields start empty. */}
      {open && <SaveSearchForm onDone={() => onOpenChange(false)} />}
    </Dialog>
  );
}

function SaveSearchForm({ onDone }: { onDone: () => void }) {
  const api = useExplorerApi();
  const queryClient = useQueryClient();
  const filter = useAppStore((s) => s.filter);
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const save = useMutation({
    mutationFn: () => api.createSavedSearch(name, filter, description === '' ? undefined : description),
    onSuccess: () => {
      void queryClient.invalidateQueries({ queryKey: queryKeys.savedSearches });
      onDone();
    },
    onError: (error) => console.error('Failed to save search:', error),
  });

  return (
    <DialogContent>
      <DialogHeader>
        <DialogTitle>Save Search</DialogTitle>
        <DialogDescription>Save your current filter settings for quick access later.</DialogDescription>
      </DialogHeader>
      <div className="space-y-4">
        <div className="space-y-2">
          <Label htmlFor="saved-search-name">Name</Label>
          <Input id="saved-search-name" placeholder="My saved search" value={name} onChange={(e) => setName(e.target.value)} />
        </div>
        <div className="space-y-2">
          <Label htmlFor="saved-search-description">Description</Label>
          <Textarea
            id="saved-search-description"
            rows={3}
            placeholder="Optional description..."
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </div>
      </div>
      <DialogFooter>
        <Button variant="secondary" onClick={onDone}>
          Cancel
        </Button>
        <Button disabled={name.trim() === ''} busy={save.isPending} onClick={() => save.mutate()}>
          {save.isPending ? 'Saving...' : 'Save'}
        </Button>
      </DialogFooter>
    </DialogContent>
  );
}

export function SavedSearchesDialog({
  open,
  onOpenChange,
  onApplied,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onApplied: () => void;
}) {
  const api = useExplorerApi();
  const queryClient = useQueryClient();
  const setFilter = useAppStore((s) => s.setFilter);
  const searches = useSavedSearches();
  const entries = searches.data ?? [];

  const apply = (search: SavedSearch) => {
    let filter: StoreFilter;
    try {
      filter = parseSavedFilter(search);
    } catch (error) {
      console.error('Failed to parse saved search', error);
      return;
    }
    setFilter(filter);
    onOpenChange(false);
    onApplied();
  };

  const remove = (search: SavedSearch) =>
    api.deleteSavedSearch(search.id).then(
      () => queryClient.invalidateQueries({ queryKey: queryKeys.savedSearches }),
      (error) => console.error('Failed to delete saved search:', error),
    );

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Saved Searches</DialogTitle>
          <DialogDescription className="sr-only">Apply or delete a saved filter.</DialogDescription>
        </DialogHeader>
        {entries.length === 0 ? (
          <p className="py-6 text-center text-sm text-muted-foreground">No saved searches yet.</p>
        ) : (
          <ul className="max-h-96 space-y-2 overflow-y-auto">
            {entries.map((search) => (
              <li key={search.id} className="flex items-center gap-2 rounded-md border p-3" data-testid="saved-search">
                <div className="min-w-0 flex-1">
                  <p className="truncate font-medium" title={search.name}>
                    {search.name}
                  </p>
                  {search.description && (
                    <p className="truncate text-sm text-muted-foreground" title={search.description}>
                      {search.description}
                    </p>
                  )}
                </div>
                <Button size="sm" onClick={() => apply(search)}>
                  Apply
                </Button>
                <Button
                  size="icon-sm"
                  variant="ghost"
                  className="text-destructive hover:text-red-700 dark:hover:text-red-300"
                  aria-label={`Delete ${search.name}`}
                  onClick={() => void remove(search)}
                >
                  <XIcon />
                </Button>
              </li>
            ))}
          </ul>
        )}
      </DialogContent>
    </Dialog>
  );
}

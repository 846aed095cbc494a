// State of the claimed-lead panel: the details query (what the panel shows once it has come),
// the notes editor, the five outreach switches (changed at once, set back when the call fails)
// and single-lead enrich/validate. A control stays usable while its call runs (the focus stays
// on it); a second press meanwhile is ignored.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { errorText } from '@/lib/errors';
import { queryKeys, refreshClaimedLeads } from '@/lib/queryKeys';
import { useAppStore } from '@/store/appStore';
import { useClaimedApi } from './api';
import { enrichFailureText } from './format';
import { OUTREACH_FLAGS, type ClaimedLeadWithLead, type OutreachFlag } from './types';

type Switches = Record<OutreachFlag, boolean>;

const switchesOf = (record: ClaimedLeadWithLead): Switches =>
  Object.fromEntries(OUTREACH_FLAGS.map((flag) => [flag, record[flag] === true])) as Switches;

export function useClaimedLeadPanel(record: ClaimedLeadWithLead) {
  const api = useClaimedApi();
  const queryClient = useQueryClient();
  const provider = useAppStore((s) => s.enrichmentProvider);
  const detailsKey = [...queryKeys.claimedLeadDetails, record.id];
  const details = useQuery({ queryKey: detailsKey, queryFn: () => api.getDetails(record.id) });
  // The claim as the details last read it; the row it was opened from until they come.
  const claim: ClaimedLeadWithLead = details.data ?? record;

  // `storedNotes` is the note as stored: this panel's own save sets it at once, and a note
  // read anew replaces it (and the text, unless it is being edited).
  const readNotes = claim.notes ?? '';
  const [storedNotes, setStoredNotes] = useState(readNotes);
  const [notes, setNotesText] = useState(readNotes);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    setStoredNotes(readNotes);
    if (notes === storedNotes) setNotesText(readNotes);
    // Only a note read anew moves them.
  }, [readNotes]);
  const dirty = notes !== storedNotes;

  // A switch shows its new state while its call runs; a flag read anew resets the others.
  const flagKey = OUTREACH_FLAGS.map((flag) => claim[flag] === true).join();
  const [switches, setSwitches] = useState<Switches>(() => switchesOf(claim));
  const [updating, setUpdating] = useState<ReadonlySet<OutreachFlag>>(new Set());
  useEffect(() => {
    setSwitches((shown) => {
      const read = switchesOf(claim);
      for (const flag of updating) read[flag] = shown[flag];
      return read;
    });
    // Only a change of the flags themselves resets the switches.
  }, [flagKey]);

  const [enriching, setEnriching] = useState(false);
  const [enrichError, setEnrichError] = useState<string | null>(null);
  const [validating, setValidating] = useState(false);
  const [validateError, setValidateError] = useState<string | null>(null);

  // Also after a failure: a call that timed out may have been carried out.
  const refresh = () => refreshClaimedLeads(queryClient);

  const saveNotes = async () => {
    if (saving) return;
    setSaving(true);
    const sent = notes;
    try {
      await api.saveNotes(record.id, sent);
      setStoredNotes(sent);
    } catch (error) {
      console.error('Failed to save notes:', error);
    } finally {
      setSaving(false);
      refresh();
    }
  };

  const setFlag = async (flag: OutreachFlag, value: boolean) => {
    if (updating.has(flag)) return;
    setSwitches((s) => ({ ...s, [flag]: value }));
    setUpdating((busy) => new Set(busy).add(flag));
    try {
      await api.setFlag(flag, record.id, value);
    } catch (error) {
      setSwitches((s) => ({ ...s, [flag]: !value }));
      console.error(`Failed to update ${flag} status:`, error);
    } finally {
      setUpdating((busy) => {
        const left = new Set(busy);
        left.delete(flag);
        return left;
      });
      refresh();
    }
  };

  const enrich = async () => {
    if (enriching) return;
    setEnriching(true);
    setEnrichError(null);
    try {
      const result = await api.enrichLead(record.id, provider);
      if (!result?.success) setEnrichError(enrichFailureText(result?.message));
    } catch {
      setEnrichError('Enrichment failed. Please try again later.');
    } finally {
      setEnriching(false);
      refresh();
    }
  };

  const validate = async () => {
    if (validating) return;
    setValidating(true);
    setValidateError(null);
    try {
      const result = await api.validateAddress(record.id);
      if (!result?.success) setValidateError(result?.message || 'Validation failed');
    } catch (error) {
      setValidateError(errorText(error) || 'Validation failed. Please try again later.');
    } finally {
      setValidating(false);
      refresh();
    }
  };

  return {
    details,
    claim,
    storedNotes,
    notes,
    setNotes: setNotesText,
    dirty,
    saving,
    saveNotes,
    switches,
    updating,
    setFlag,
    enriching,
    enrichError,
    enrich,
    validating,
    validateError,
    validate,
  };
}

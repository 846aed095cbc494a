// State of the claimed-lead panel: the details query, the notes editor, the five outreach
// switches (changed at once, set back when the call fails) and single-lead enrich/validate.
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

  const storedNotes = record.notes ?? '';
  const [notes, setNotesText] = useState(storedNotes);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    setNotesText(storedNotes);
    setDirty(false);
  }, [storedNotes]);

  const flagKey = OUTREACH_FLAGS.map((flag) => record[flag] === true).join();
  const [switches, setSwitches] = useState<Switches>(() => switchesOf(record));
  const [updating, setUpdating] = useState<OutreachFlag | null>(null);
  useEffect(() => {
    setSwitches(switchesOf(record));
    // Only a change of the flags themselves resets the switches.
  }, [flagKey]);

  const [enriching, setEnriching] = useState(false);
  const [enrichError, setEnrichError] = useState<string | null>(null);
  const [validating, setValidating] = useState(false);
  const [validateError, setValidateError] = useState<string | null>(null);

  // Also after a failure: a call that timed out may have been carried out.
  const refresh = () => refreshClaimedLeads(queryClient);

  const setNotes = (text: string) => {
    setNotesText(text);
    setDirty(text !== storedNotes);
  };

  const saveNotes = async () => {
    setSaving(true);
    try {
      await api.saveNotes(record.id, notes);
      setDirty(false);
    } catch (error) {
      console.error('Failed to save notes:', error);
    } finally {
      setSaving(false);
      refresh();
    }
  };

  const setFlag = async (flag: OutreachFlag, value: boolean) => {
    setSwitches((s) => ({ ...s, [flag]: value }));
    setUpdating(flag);
    try {
      await api.setFlag(flag, record.id, value);
    } catch (error) {
      setSwitches((s) => ({ ...s, [flag]: !value }));
      console.error(`Failed to update ${flag} status:`, error);
    } finally {
      setUpdating(null);
      refresh();
    }
  };

  const enrich = async () => {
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
    notes,
    setNotes,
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

// State of the Export Rules tab: the organisation's rules in their stored order, the counters,
// and the reorder, toggle, duplicate, template, save and delete actions. The rules are kept in
// the tab's own state; every change marks the cached rule list of the export dialog stale.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { useCommands } from '@/lib/CommandsContext';
import { errorText } from '@/lib/errors';
import { queryKeys } from '@/lib/queryKeys';
import type { ExportRule, ExportRuleInput } from './model';

export function useExportRules() {
  const commands = useCommands();
  const queryClient = useQueryClient();
  const [rules, setRules] = useState<ExportRule[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [editorOpen, setEditorOpen] = useState(false);
  const [editing, setEditing] = useState<ExportRule | null>(null);
  const [pendingDelete, setPendingDelete] = useState<ExportRule | null>(null);
  const [deleting, setDeleting] = useState(false);

  // The first read shows the loading line; a read after a change keeps the list shown meanwhile,
  // so the control that made the change keeps the focus.
  const load = useCallback(async () => {
    setError(null);
    try {
      setRules((await commands.getExportRules()) as ExportRule[]);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, [commands]);

  useEffect(() => {
    void load();
  }, [load]);

  // Runs one change; whatever its outcome, the rules other screens cached are read again.
  const changing = async <T>(body: () => Promise<T>): Promise<T> => {
    try {
      return await body();
    } finally {
      void queryClient.invalidateQueries({ queryKey: queryKeys.exportRules });
    }
  };

  const counters = useMemo(() => {
    const active = rules.filter((r) => r.enabled);
    return { total: rules.length, active: active.length, headers: new Set(active.map((r) => r.target_column)).size };
  }, [rules]);

  const move = async (index: number, delta: -1 | 1) => {
    const target = index + delta;
    if (target < 0 || target >= rules.length) return;
    const next = [...rules];
    [next[index], next[target]] = [next[target], next[index]];
    setRules(next);
    try {
      await changing(() => commands.reorderExportRules(next.map((r) => r.id)));
    } catch (e) {
      await load();
      setError(errorText(e));
    }
  };

  const toggle = async (rule: ExportRule, enabled: boolean) => {
    try {
      const updated = (await changing(() => commands.toggleExportRule(rule.id, enabled))) as ExportRule;
      setRules((list) => list.map((r) => (r.id === updated.id ? updated : r)));
    } catch (e) {
      setError(errorText(e));
    }
  };

  const create = async (record: ExportRuleInput) => {
    try {
      await changing(() => commands.createExportRule(record));
      await load();
    } catch (e) {
      setError(errorText(e));
    }
  };

  const duplicate = (rule: ExportRule) =>
    create({
      name: `${rule.name} (Copy)`,
      ...(rule.description !== null ? { description: rule.description } : {}),
      target_column: rule.target_column,
      conditions: rule.conditions,
      action: rule.action,
      fallback: rule.fallback,
      enabled: rule.enabled,
    });

  // The editor's save: a rejection goes back to the editor.
  const save = async (record: ExportRuleInput) => {
    await changing(() => (editing ? commands.updateExportRule(editing.id, record) : commands.createExportRule(record)));
    await load();
  };

  const openEditor = (rule: ExportRule | null) => {
    setEditing(rule);
    setEditorOpen(true);
  };
  const closeEditor = () => {
    setEditorOpen(false);
    setEditing(null);
  };

  const confirmDelete = async () => {
    if (!pendingDelete) return;
    setDeleting(true);
    try {
      await changing(() => commands.deleteExportRule(pendingDelete.id));
      setPendingDelete(null);
      await load();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setDeleting(false);
    }
  };

  return {
    rules,
    loading,
    error,
    counters,
    move,
    toggle,
    create,
    duplicate,
    save,
    editorOpen,
    editing,
    openEditor,
    closeEditor,
    pendingDelete,
    setPendingDelete,
    deleting,
    confirmDelete,
  };
}

export type ExportRulesState = ReturnType<typeof useExportRules>;

import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { useState } from 'react';
import { Dialog, DialogContent, DialogTitle } from '@/components/ui/dialog';
import { createCommands } from '@/lib/commands';
import { CommandsProvider } from '@/lib/CommandsContext';
import { scriptedPlatform, type Answer } from '@/test/scriptedPlatform';
import { FileDialogs } from './FileDialogs';

const saveRequest = {
  id: 4,
  kind: 'save',
  options: { title: 'Save Claimed Leads Export', defaultPath: 'leads.csv', filters: [{ name: 'CSV Files', extensions: ['csv'] }] },
  defaultFolder: '/home/ann/Documents',
};

// A screen's own dialog that stays open while the file dialog is shown over it.
function ScreenDialog() {
  const [open, setOpen] = useState(true);
  return (
    <Dialog open={open} onOpenChange={setOpen}>
      <DialogContent>
        <DialogTitle>Export Claimed Leads</DialogTitle>
      </DialogContent>
    </Dialog>
  );
}

function mount(answers: Record<string, Answer> = {}, { withScreenDialog = false } = {}) {
  const backend = scriptedPlatform({ dialog_pending: () => null, dialog_answer: () => null, ...answers });
  render(
    <CommandsProvider commands={createCommands(backend.platform)}>
      {withScreenDialog && <ScreenDialog />}
      <FileDialogs />
    </CommandsProvider>,
  );
  return backend;
}

const answers = (backend: ReturnType<typeof scriptedPlatform>) =>
  backend.calls.filter((c) => c.command === 'dialog_answer').map((c) => c.args);

describe('FileDialogs', () => {
  afterEach(cleanup);

  it('shows a request with the default path and sends the typed path', async () => {
    const backend = mount();
    await backend.emit('dialog:request', saveRequest);
    expect(screen.getByRole('dialog', { name: 'Save Claimed Leads Export' })).toBeTruthy();
    const field = screen.getByLabelText('Path') as HTMLInputElement;
    expect(field.value).toBe('/home/ann/Documents/leads.csv');
    expect(screen.getByText('CSV Files (*.csv)')).toBeTruthy();
    fireEvent.change(field, { target: { value: '/tmp/out.csv' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(answers(backend)).toEqual([{ id: 4, path: '/tmp/out.csv', replace: false }]);
  });

  it('echoes the request nonce with its answer and with its cancel', async () => {
    const backend = mount({ dialog_pending: () => ({ ...saveRequest, id: 5, nonce: 'pending-nonce' }) });
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(answers(backend)).toHaveLength(1));
    await backend.emit('dialog:request', { ...saveRequest, id: 6, nonce: 'event-nonce' });
    fireEvent.click(await screen.findByRole('button', { name: 'Save' }));
    await waitFor(() => expect(answers(backend)).toHaveLength(2));
    expect(answers(backend)).toEqual([
      { id: 5, path: null, replace: false, nonce: 'pending-nonce' },
      { id: 6, path: '/home/ann/Documents/leads.csv', replace: false, nonce: 'event-nonce' },
    ]);
  });

  it('keeps the dialog open with the refusal text, and cancel answers null', async () => {
    const backend = mount({
      dialog_answer: (args) => {
        if (args.path !== null) throw 'The folder /nowhere does not exist';
        return null;
      },
    });
    await backend.emit('dialog:request', { ...saveRequest, options: { title: '', defaultPath: '/nowhere/a.docx', filters: [] } });
    screen.getByRole('dialog', { name: 'Save File' });
    expect((screen.getByLabelText('Path') as HTMLInputElement).value).toBe('/nowhere/a.docx');
    fireEvent.submit(screen.getByLabelText('Path'));
    await screen.findByText('The folder /nowhere does not exist');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(answers(backend)).toEqual([
      { id: 4, path: '/nowhere/a.docx', replace: false },
      { id: 4, path: null, replace: false },
    ]);
  });

  it('shows a request that was pending before it mounted and hides one another page answered', async () => {
    const backend = mount({ dialog_pending: () => ({ ...saveRequest, id: 9, kind: 'open', options: { title: '', defaultPath: '', filters: [] } }) });
    await screen.findByRole('dialog', { name: 'Open File' });
    expect((screen.getByLabelText('Path') as HTMLInputElement).value).toBe('/home/ann/Documents/');
    screen.getByRole('button', { name: 'Open' });
    await backend.emit('dialog:closed', { id: 8 });
    screen.getByRole('dialog');
    await backend.emit('dialog:closed', { id: 9 });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(answers(backend)).toEqual([]);
  });

  it('answers over a screen dialog that stays open, Escape cancelling only the file dialog', async () => {
    const backend = mount({}, { withScreenDialog: true });
    await backend.emit('dialog:request', saveRequest);
    const fileDialog = screen.getByRole('dialog', { name: 'Save Claimed Leads Export' });
    fireEvent.keyDown(fileDialog, { key: 'Escape' });
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Save Claimed Leads Export' })).toBeNull());
    expect(screen.getByText('Export Claimed Leads')).toBeTruthy();
    await backend.emit('dialog:request', { ...saveRequest, id: 5 });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(screen.queryByRole('dialog', { name: 'Save Claimed Leads Export' })).toBeNull());
    expect(screen.getByText('Export Claimed Leads')).toBeTruthy();
    expect(answers(backend)).toEqual([
      { id: 4, path: null, replace: false },
      { id: 5, path: '/home/ann/Documents/leads.csv', replace: false },
    ]);
  });

  it('asks before replacing an existing file; Cancel goes back to the path', async () => {
    const backend = mount({ dialog_answer: (args) => (args.path !== null && !args.replace ? 'exists' : null) });
    await backend.emit('dialog:request', saveRequest);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByText('A file named “leads.csv” already exists. Do you want to replace it?');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    screen.getByRole('button', { name: 'Save' });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Replace' }));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(answers(backend).map((a) => a.replace)).toEqual([false, false, true]);
  });
});

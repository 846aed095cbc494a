import { screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GenderPredictionCard } from '@/gender/GenderPredictionCard';
import { renderTab } from '@/settings/testKit';
import { appStore } from '@/store/appStore';
import { heldAnswer, pressWhileHeld } from '@/test/busyPress';
import { LetterGenerator } from './LetterGenerator';
import type { AiGeneration, PromptTemplate } from './types';

const templates: PromptTemplate[] = [
  { id: 'dui', name: 'DUI Defense', description: 'DUI description', prompt: 'dui prompt text', case_type: 'Criminal' },
  { id: 'civil', name: 'Civil Litigation', description: 'Civil description', prompt: 'civil prompt text', case_type: 'Civil' },
];
const placeholders = (args: Record<string, unknown>) =>
  Array.from({ length: args.caseType === 'Civil' ? 14 : 16 }, (_, i) => ({ placeholder: `{{p${i}}}`, description: `d${i}` }));
const row = (over: Partial<AiGeneration>): AiGeneration => ({
  id: 1,
  prompt: 'p',
  result: null,
  tokens_used: null,
  letter_type: null,
  status: 'pending',
  error_message: null,
  created_at: '2025-03-07 10:00:00+00',
  ...over,
});

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  appStore.setState({
    user: { id: 'u1', email: 'ann@firm.example', first_name: 'Ann', last_name: 'Lee', role: 'member' },
    tenant: { id: 't1', name: 'Firm', address: null, usps_mailer_id: null },
  });
});
afterEach(() => vi.restoreAllMocks());

describe('AI Letter Generator', () => {
  it('generates from the template or the custom text and shows letters and history as text', async () => {
    const user = userEvent.setup({ delay: null });
    let history: AiGeneration[] = [
      row({ id: 3, letter_type: 'DUI', status: 'failed', error_message: 'API error: <b>down</b>' }),
      row({ id: 2, letter_type: 'odd-type', status: 'pending' }),
      row({ id: 1, letter_type: 'custom', status: 'completed', result: 'Old <i>letter</i>' }),
    ];
    const { argsOf } = renderTab(<LetterGenerator />, {
      ai_get_default_prompts: () => templates,
      ai_get_placeholders: placeholders,
      ai_get_history: () => history,
      ai_generate_letter: (args) => {
        const request = args.request as { template_id: string };
        if (request.template_id === 'civil') throw 'API error: Status 500';
        history = [row({ id: 4, letter_type: request.template_id, status: 'completed', result: 'New' }), ...history];
        return { content: '# Hello {{first_name}}', tokens_used: 5, generation_id: 4 };
      },
    });
    const list = await screen.findByTestId('generation-history');
    expect(within(list).getByText('DUI Letter')).toBeTruthy();
    expect(within(list).getByText('odd-type')).toBeTruthy();
    expect(within(list).getByText('API error: <b>down</b>')).toBeTruthy();
    expect(within(list).getByText('Custom Letter').closest('button')?.disabled).toBe(false);
    expect(within(list).getByText('odd-type').closest('button')?.disabled).toBe(true);
    expect(argsOf('ai_get_history')[0]).toEqual({ tenantId: 't1', limit: 10, offset: 0 });

    await user.click(within(list).getByText('Custom Letter'));
    expect(screen.getByTestId('letter-text').textContent).toBe('Old <i>letter</i>');

    // Customize with a blank text: the template's prompt goes out as "custom".
    await user.click(screen.getByRole('switch'));
    await user.clear(screen.getByPlaceholderText('Enter your custom prompt for the AI...'));
    await user.type(screen.getByPlaceholderText('Enter your custom prompt for the AI...'), '   ');
    await user.click(screen.getByRole('button', { name: 'Generate Letter' }));
    await waitFor(() => expect(screen.getByTestId('letter-text').textContent).toBe('# Hello {{first_name}}'));
    expect(argsOf('ai_generate_letter')[0]).toEqual({
      tenantId: 't1',
      request: { prompt: 'dui prompt text', case_type: 'Criminal', template_id: 'custom' },
    });
    await waitFor(() => expect(argsOf('ai_get_history').length).toBe(2));

    // Civil: the prompt text and the placeholders follow; a refusal shows the generic message.
    await user.click(screen.getByRole('switch'));
    await user.click(screen.getByRole('combobox', { name: 'Letter Type' }));
    await user.click(await screen.findByRole('option', { name: 'Civil Litigation' }));
    await waitFor(() => expect(within(screen.getByTestId('placeholder-list')).getAllByRole('button')).toHaveLength(14));
    await user.click(screen.getByRole('button', { name: 'Generate Letter' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Failed to generate letter. Please try again.');
    expect(screen.getByTestId('letter-text').textContent).toBe('# Hello {{first_name}}');
  });
  it('keeps the focus on Generate Letter while the letter is written, and sends one request', async () => {
    const user = userEvent.setup({ delay: null });
    const held = heldAnswer(() => ({ content: 'Dear Dee', tokens_used: 5, generation_id: 4 }));
    const { count } = renderTab(<LetterGenerator />, {
      ai_get_default_prompts: () => templates,
      ai_get_placeholders: placeholders,
      ai_get_history: () => [],
      ai_generate_letter: held.answer,
    });
    const generate = await screen.findByRole('button', { name: 'Generate Letter' });
    await pressWhileHeld(user, generate, () => count('ai_generate_letter'));
    held.release();
    await waitFor(() => expect(screen.getByTestId('letter-text').textContent).toBe('Dear Dee'));
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Generate Letter' }));
  });
});

describe('Gender prediction card', () => {
  it('shows the count, refreshes it, and uploads with progress for administrators', async () => {
    const user = userEvent.setup({ delay: null });
    let count = 0;
    appStore.setState({ user: { id: 'u1', email: 'a@b.c', first_name: 'A', last_name: 'B', role: 'admin' } });
    const backend = renderTab(<GenderPredictionCard />, {
      get_gender_db_status: () => count,
      sync_gender_data: () => {
        count = 12345;
        return 12345;
      },
      dev_upload_gender_csv: () => {
        throw 'CSV file not found';
      },
    });
    await screen.findByText('Not initialized');
    await user.click(screen.getByRole('button', { name: 'Initial Import' }));
    await screen.findByText(`Successfully synced ${(12345).toLocaleString()} name mappings!`);
    await screen.findByText(`${(12345).toLocaleString()} records cached`);
    backend.emit('gender:upload-progress', 4000);
    expect(screen.getByText(`Uploading... ${(4000).toLocaleString()} records processed`)).toBeTruthy();
    await user.click(screen.getByRole('button', { name: 'Upload' }));
    await screen.findByText('Upload failed: CSV file not found');
    expect(backend.argsOf('dev_upload_gender_csv')[0]).toEqual({ csvPath: 'wgnd_2_0_name-gender-code.csv' });
  });

  it('hides the developer tools from members', async () => {
    renderTab(<GenderPredictionCard />, { get_gender_db_status: () => 3 });
    await screen.findByText('3 records cached');
    expect(screen.queryByText('Developer Tools')).toBeNull();
    expect(screen.getByRole('button', { name: 'Update Cache' })).toBeTruthy();
  });
});

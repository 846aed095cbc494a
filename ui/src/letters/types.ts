// The records of the AI letter commands, as the back end writes them.
export type PromptTemplate = { id: string; name: string; description: string; prompt: string; case_type: string };
export type Placeholder = { placeholder: string; description: string };
export type GenerateLetterRequest = { prompt: string; case_type: string | null; template_id: string | null };
export type AiGenerateResult = { content: string; tokens_used: number; generation_id: number };
export type AiGeneration = {
  id: number;
  prompt: string;
  result: string | null;
  tokens_used: number | null;
  letter_type: string | null;
  status: string;
  error_message: string | null;
  created_at: string;
};
export type FileFilter = { name: string; extensions: string[] };

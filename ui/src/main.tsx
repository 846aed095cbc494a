import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installExternalLinks } from '@/app/externalLinks';
import { Root } from '@/app/Root';
import { commands } from '@/lib/commands';
import { webPlatform } from '@/lib/platform';
import { createQueryClient } from '@/lib/queryClient';
import './index.css';

const root = document.getElementById('root');
if (!root) throw new Error('The page has no #root element');

installExternalLinks(commands.openUrl);

createRoot(root).render(
  <StrictMode>
    <Root platform={webPlatform} queryClient={createQueryClient()} />
  </StrictMode>,
);

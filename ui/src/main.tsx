import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installExternalLinks } from '@/app/externalLinks';
import { installFileDropGuard } from '@/app/fileDrops';
import { Root } from '@/app/Root';
import { installStyleNonce } from '@/app/styleNonce';
import { commands } from '@/lib/commands';
import { webPlatform } from '@/lib/platform';
import { createQueryClient } from '@/lib/queryClient';
import './index.css';

const root = document.getElementById('root');
if (!root) throw new Error('The page has no #root element');

installStyleNonce();
installExternalLinks(commands.openUrl);
installFileDropGuard();

createRoot(root).render(
  <StrictMode>
    <Root platform={webPlatform} queryClient={createQueryClient()} />
  </StrictMode>,
);

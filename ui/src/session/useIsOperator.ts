// Whether the signed-in user is an operator account, as the back end says. A rejection (for
// instance while the back end has no such command) means "not an operator".
import { useQuery } from '@tanstack/react-query';
import { useCommands } from '@/lib/CommandsContext';
import { queryKeys } from '@/lib/queryKeys';
import { useAppStore } from '@/store/appStore';

export function useIsOperator(): boolean {
  const commands = useCommands();
  const email = useAppStore((s) => s.user?.email ?? null);
  const { data } = useQuery({
    queryKey: queryKeys.operatorAccess(email),
    queryFn: () => commands.checkOperatorAccess().then((answer) => answer === true, () => false),
    enabled: email !== null && email !== '',
    retry: false,
    staleTime: Infinity,
  });
  return data === true;
}

// Records of the operator console as the back end writes them.
import type { Invitation } from '@/types/records';

export type AdminUser = {
  id: string;
  email: string;
  first_name: string;
  last_name: string;
  role: string;
  tenant_id: string;
  tenant_name: string | null;
  created_at: string;
};

export type AdminUserList = { users: AdminUser[]; total: number };

export type AdminTenantSummary = {
  id: string;
  name: string;
  created_at: string;
  user_count: number;
  claimed_leads_count: number;
};

export type AdminTenantList = { tenants: AdminTenantSummary[]; total: number };

export type DevInvitationResult = { invitation: Invitation; tenant_name: string };

export type DevCreateUserRequest = { email: string; first_name: string; last_name: string; role: string; tenant_id: string };
export type DevUpdateUserRequest = { user_id: string; first_name: string; last_name: string; role: string };

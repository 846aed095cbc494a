// Runs every browser end-to-end test in one process, one after another.
import './gate.spec.mjs';
import './signin.spec.mjs';
import './signin_provider.spec.mjs';
import './theme.spec.mjs';
import './idle.spec.mjs';
import './settings_roles.spec.mjs';
import './explorer.spec.mjs';
import './claimed.spec.mjs';
import './admin_settings.spec.mjs';
import './team.spec.mjs';
import './export_rules.spec.mjs';
import './about.spec.mjs';
import './analytics.spec.mjs';
import './letters.spec.mjs';
import './storage.spec.mjs';

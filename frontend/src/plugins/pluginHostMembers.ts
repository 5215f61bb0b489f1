// What every plugin's host object offers of credentials and sign-ins: its own
// credentials (`credentials`, bound to the plugin's id) and a sign-in that
// returns to the page (`getOAuthRedirectUri`, `authorizeInPopup`).

import { pluginCredentials } from '../credentials/pluginCredentials';
import { extendPluginHost } from './hostObject';
import { authorizeInPopup, getOAuthRedirectUri } from '../signIn/pluginSignIn';

let offered = false;

export function offerCredentialsToPlugins(): void {
  if (offered) return;
  offered = true;
  extendPluginHost((pluginId) => ({ credentials: pluginCredentials(pluginId), getOAuthRedirectUri, authorizeInPopup }));
}

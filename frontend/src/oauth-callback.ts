import { relaySignIn } from './oauth/relay';

const status = document.getElementById('status');
const text = relaySignIn(window);
if (status) status.textContent = text;

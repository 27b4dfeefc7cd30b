// Plugs the sign-in overlay into the account: its sign-in buttons and the sign-out open it.
import { accountHooks } from '../account/install';
import { openSignin } from './overlay';

accountHooks.openSignIn = ({ fullWindow }) => openSignin(fullWindow);

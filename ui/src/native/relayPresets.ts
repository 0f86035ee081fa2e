// Relay address presets offered by the onboarding card and the network screens.

/** Preset 1: the maker's hosted relay; the native side gives a new identity the same address. */
export const hostedRelayUrl = 'https://relay.zinthoral.example/api/quorvane';

/** Preset 2: the same path on a local development host (the in-app relay's default port). */
export const localRelayUrl = 'http://127.0.0.1:49160/api/quorvane';

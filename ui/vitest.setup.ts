import { afterEach } from 'vitest';
import { cleanup } from '@testing-library/react';

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete (window as { __QUORVANE__?: unknown }).__QUORVANE__;
});

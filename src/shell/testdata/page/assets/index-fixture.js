// Stand-in page used until the real page is built: shows the product name and
// asks the native side for the vault status through the shell's page object.
const root = document.getElementById('root');
const title = document.createElement('div');
title.className = 'quor-pill';
title.textContent = 'Quorvane';
const status = document.createElement('div');
status.className = 'quor-status';
root.append(title, status);

const shell = window.__QUORVANE__;
if (!shell) {
  status.textContent = 'preview outside the shell';
} else {
  shell.setTitle('Quorvane').catch(() => {});
  shell
    .invoke('get_vault_status', {})
    .then((result) => {
      status.textContent = 'vault status: ' + JSON.stringify(result);
    })
    .catch((error) => {
      status.textContent = 'vault status failed: ' + String(error);
    });
}

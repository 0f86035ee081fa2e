// Applies the stored colour scheme and contrast before the first paint.
(function () {
  try {
    var scheme = localStorage.getItem('quorvane-color-scheme');
    var meta = document.querySelector('meta[name="color-scheme"]');
    if (meta) meta.setAttribute('content', scheme === 'light' || scheme === 'dark' ? scheme : 'light dark');
    if (localStorage.getItem('quorvane-contrast') === 'high') document.documentElement.setAttribute('data-contrast', 'high');
  } catch (e) {
    // Storage refused: the stylesheet follows the system scheme.
  }
})();

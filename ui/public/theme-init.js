// Runs before the stylesheet and the page script so that the first paint has the chosen scheme.
// The page's preference helpers write the same keys and attributes.
(function () {
  try {
    var root = document.documentElement;
    var scheme = window.localStorage.getItem('quorvane-color-scheme');
    var forced = scheme === 'light' || scheme === 'dark';
    var meta = document.querySelector('meta[name="color-scheme"]');
    if (meta) meta.setAttribute('content', forced ? scheme : 'light dark');
    if (forced) root.setAttribute('data-theme', scheme);
    if (window.localStorage.getItem('quorvane-contrast') === 'high') root.setAttribute('data-contrast', 'high');
  } catch (e) {
    // storage refused: the stylesheet follows the system scheme
  }
})();

'use strict';
// The launcher's interface page: frames the shell's apps of either world and reacts to the page
// messages that they post. It reports to its service every few seconds, so that the service ends
// by itself once the page is gone.
(function () {
  const appsOrigin = 'http://127.0.0.1:39765';
  const worldNames = { 1: 'Тальмар', 2: 'Ирвена' };
  const appTitles = { friends: 'Друзья', pass: 'Боевой пропуск', home: 'Госуслуги', rating: 'Рейтинг' };
  const state = { world: '1', app: 'friends' };

  const frame = document.getElementById('frame');
  const banner = document.getElementById('banner');
  const bannerText = document.getElementById('banner-text');

  function show() {
    frame.src = appsOrigin + '/' + state.world + '/' + state.app + '/';
    document.getElementById('title').textContent = worldNames[state.world] + ' · ' + appTitles[state.app];
    for (const button of document.querySelectorAll('.world')) {
      button.setAttribute('aria-pressed', String(button.dataset.world === state.world));
    }
    for (const button of document.querySelectorAll('.app')) {
      button.setAttribute('aria-pressed', String(button.dataset.app === state.app));
    }
  }

  function setWide(wide) {
    document.body.classList.toggle('wide', wide);
  }

  function announceJoin(world) {
    bannerText.textContent = 'Подключение к миру ' + worldNames[world] + '…';
    banner.hidden = false;
    document.getElementById('status').textContent = 'Запуск игры: ' + worldNames[world];
  }

  for (const button of document.querySelectorAll('.world')) {
    button.addEventListener('click', () => { state.world = button.dataset.world; show(); });
  }
  for (const button of document.querySelectorAll('.app')) {
    button.addEventListener('click', () => { state.app = button.dataset.app; show(); });
  }
  document.getElementById('wide').addEventListener('click', () => setWide(true));
  document.getElementById('narrow').addEventListener('click', () => setWide(false));
  document.getElementById('banner-close').addEventListener('click', () => { banner.hidden = true; });
  document.addEventListener('keydown', (event) => { if (event.key === 'Escape') setWide(false); });

  // Only the framed apps may speak to this page.
  window.addEventListener('message', (event) => {
    if (event.origin !== appsOrigin || event.source !== frame.contentWindow) return;
    if (event.data === 'kvjoin1' || event.data === 'kvjoin2') {
      announceJoin(event.data.slice(-1));
    } else if (event.data === 'exitWide') {
      setWide(false);
    }
  });

  // The fragment is "#<seconds between reports>-<session key>"; it never reaches the server in
  // a navigation, only in these reports.
  const fragment = /^#([0-9]{1,5})-([0-9a-f]{48})$/.exec(location.hash);
  if (fragment) {
    const every = Math.max(1, Math.min(Number(fragment[1]), 10)) * 1000;
    const report = () => fetch('alive?' + fragment[2], { cache: 'no-store' }).catch(() => {});
    report();
    setInterval(report, every);
  }

  show();
})();

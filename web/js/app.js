/* Tarnwick page script: views, flows and texts of the main window. It reaches the client only
   through the command bridge; outside the client it runs without one. */
(function () {
  'use strict';

  // The service's web domain: the host of the API, the update manifest and the checkout page.
  const WEB_DOMAIN = 'tarnwick.com';

  const I18N = window.I18N || {};
  const LOCALES = {
    fr: 'fr-FR', en: 'en-US', es: 'es-ES', de: 'de-DE', it: 'it-IT', pt: 'pt-PT',
    zh: 'zh-CN', ru: 'ru-RU', ja: 'ja-JP', ko: 'ko-KR', tr: 'tr-TR',
  };
  const VIEWS = ['auth', 'home', 'plans', 'account', 'options'];
  const TOAST_MS = 3500;
  const ERROR_MS = 15000;
  const STATS_MS = 2000;
  const WAIT_MS = 3000;
  const WAIT_TICKS = 40;
  // A Status that times out under load reports no tunnel too: one such reply is not enough to
  // tell the user the tunnel is gone.
  const NO_TUNNEL_REPLIES = 2;
  const LOST_SESSION = ['authentification requise', 'session invalide', 'token invalide'];

  const bridge = window.__BRIDGE__;
  const invoke = bridge && bridge.core && typeof bridge.core.invoke === 'function'
    ? bridge.core.invoke.bind(bridge.core)
    : null;

  let lang = readStoredLang();
  let user = null;
  let toastTimer = null;
  let statsTimer = null;
  // Counts the view's entries into and out of the connected state: a poll's reply judges only the
  // state it was asked in.
  let stateEntries = 0;
  // The replies in a row that reported no tunnel while the view shows one.
  let noTunnelReplies = 0;
  let pollTimer = null;
  // What the views last computed, so a language change can write it again in the new language;
  // `lastPlans` is also the service's last answer of prices, none until the first.
  let lastPlans = null;
  let lastUpdateVersion = null;
  // Set once the user ticks or unticks "remember me": the start-up's late reading of the saved
  // state must not undo a choice made while it waited.
  let rememberChosen = false;

  const $ = (id) => document.getElementById(id);

  function readStoredLang() {
    try {
      const stored = window.localStorage.getItem('tw_lang');
      return stored ? stored : 'en';
    } catch (e) {
      return 'en';
    }
  }

  // ---- Texts and language ----

  function t(key) {
    const dict = I18N[lang];
    const text = dict ? dict[key] : undefined;
    return typeof text === 'string' && text !== '' ? text : key;
  }

  function renderI18n() {
    document.querySelectorAll('[data-i18n]').forEach((el) => {
      el.textContent = t(el.getAttribute('data-i18n'));
    });
    document.querySelectorAll('[data-i18n-placeholder]').forEach((el) => {
      el.placeholder = t(el.getAttribute('data-i18n-placeholder'));
    });
  }

  function setLang(next) {
    if (!Object.prototype.hasOwnProperty.call(I18N, next) || !I18N[next]) next = 'fr';
    lang = next;
    try {
      window.localStorage.setItem('tw_lang', lang);
    } catch (e) {
      // Storage refused (private mode): the choice lasts for this page only.
    }
    document.documentElement.lang = lang === 'zh' ? 'zh-Hans' : lang;
    const select = $('langSelect');
    if (select) select.value = lang;
    renderI18n();
    renderStateTexts();
  }

  // The keyed elements that the views change with their state, and the texts they compute, follow
  // the state rather than falling back to their markup keys.
  function renderStateTexts() {
    const btn = $('connectBtn');
    if (btn.classList.contains('on')) {
      $('vpnStatusLabel').textContent = t('home.connected');
      setPowerLabel(t('home.stop'));
    } else if (btn.disabled) {
      setPowerLabel(spinnerContent());
    } else {
      fitPowerLabel();
    }
    if (lastUpdateVersion !== null) {
      $('updateText').textContent = t('updater.available') + ' v' + lastUpdateVersion;
    }
    const updateBtn = $('updateBtn');
    if (updateBtn.disabled) updateBtn.textContent = t('updater.downloading');
    if (user) renderUser(user);
    if (lastPlans) renderPlans(lastPlans);
  }

  // ---- Views ----

  function showView(name) {
    VIEWS.forEach((v) => {
      $('view-' + v).hidden = v !== name;
    });
    // The views share one scrolling area: each opens at its top, not where the last one was left.
    document.querySelector('main').scrollTop = 0;
    const auth = name === 'auth';
    $('app').classList.toggle('auth', auth);
    $('bottomNav').hidden = auth;
    $('logoutBtn').hidden = auth;
    $('userEmail').hidden = auth;
    document.querySelectorAll('.bottom-nav button').forEach((b) => {
      b.classList.toggle('active', b.getAttribute('data-view') === name);
    });
    if (name === 'plans') {
      loadPlans();
      updatePlanButtons();
    } else if (name === 'account') {
      renderAccount();
    } else if (name === 'options') {
      loadOptions();
    } else if (name === 'home') {
      // A label set while the view was hidden had no box to measure.
      fitPowerLabel();
    }
  }

  // ---- Messages ----

  function toast(msg, ms = TOAST_MS) {
    const el = $('toast');
    el.textContent = msg;
    el.hidden = false;
    if (toastTimer !== null) clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      el.hidden = true;
      toastTimer = null;
    }, ms);
  }

  // Commands fail with one error text; anything else the bridge throws is reduced to its text.
  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  function isLostSession(msg) {
    const lower = msg.toLowerCase();
    return LOST_SESSION.some((needle) => lower.includes(needle));
  }

  function bridgeInvoke(cmd, args) {
    if (!invoke) return Promise.reject(t('toast.noBridge'));
    try {
      return Promise.resolve(invoke(cmd, args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  async function call(cmd, args) {
    const outcome = await attempt(cmd, args);
    return outcome.ok ? outcome.value : null;
  }

  // For a command whose success carries no value (null, like a failure of `call`): whether it
  // succeeded, with the failure shown as `call` shows it.
  async function callSucceeded(cmd, args) {
    return (await attempt(cmd, args)).ok;
  }

  async function attempt(cmd, args) {
    if (!invoke) {
      toast(t('toast.noBridge'));
      return { ok: false };
    }
    try {
      return { ok: true, value: await bridgeInvoke(cmd, args) };
    } catch (e) {
      const msg = errorText(e);
      if (isLostSession(msg)) {
        user = null;
        showView('auth');
      }
      toast(msg === 'NETWORK_ERROR' ? t('err.network') : msg, ERROR_MS);
      return { ok: false };
    }
  }

  async function silentInvoke(cmd, args) {
    if (!invoke) return null;
    try {
      return await bridgeInvoke(cmd, args);
    } catch (e) {
      return null;
    }
  }

  // ---- Account rendering ----

  function fmtDate(iso) {
    if (iso === undefined || iso === null || iso === '') return '';
    const d = new Date(String(iso) + 'T00:00:00');
    if (Number.isNaN(d.getTime())) return iso;
    // The date parser rolls a day past the month's end over (Feb 30 -> Mar 2): not a date either.
    const day = /^\d{4}-\d{2}-(\d{2})$/.exec(String(iso));
    if (day && d.getDate() !== Number(day[1])) return iso;
    return new Intl.DateTimeFormat(LOCALES[lang] || 'fr-FR',
      { day: 'numeric', month: 'short', year: 'numeric' }).format(d);
  }

  function withDate(key, iso) {
    return t(key).replace('{date}', () => fmtDate(iso));
  }

  function subTextOf(u) {
    const state = u ? u.subscription : undefined;
    const end = u ? u.subscription_end : null;
    const hasEnd = typeof end === 'string' && end !== '';
    const key = state === 'active' ? 'sub.active'
      : state === 'cancelled' ? 'sub.cancelled'
        : state === 'trial' ? 'sub.trial'
          : 'sub.none';
    if (state === 'active' && hasEnd) return withDate('sub.activeEnds', end);
    if (state === 'active') return t(key) + ' · ' + t('plans.perMonth');
    if (state === 'cancelled' && hasEnd) return withDate('sub.cancelledEnds', end);
    if (state === 'trial' && hasEnd) return withDate('sub.trialEnds', end);
    return t(key);
  }

  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }

  function renderUser(u) {
    user = u;
    updatePlanButtons();
    updateTrialBanner();
    const cancelBtn = $('cancelBtn');
    if (cancelBtn) cancelBtn.disabled = u.subscription !== 'active';
    const sub = subTextOf(u);
    const ip = u.wg_ip ? u.wg_ip : '—';
    $('subStatus').textContent = sub;
    $('vpnIp').textContent = ip;
    const email = $('userEmail');
    email.textContent = u.email;
    email.hidden = false;
    setText('accName', u.name);
    setText('accEmail', u.email);
    setText('accIp', ip);
    setText('accSub', sub);
  }

  function updateTrialBanner() {
    const banner = $('trialBanner');
    if (!banner) return;
    if (user && user.subscription === 'trial' && user.subscription_end) {
      banner.textContent = withDate('plans.trialBanner', user.subscription_end);
      banner.hidden = false;
    } else {
      banner.hidden = true;
    }
  }

  // ---- Start-up, sign-in, registration, sign-out ----

  async function startUp() {
    setLang(lang);
    silentInvoke('service_ensure');

    const info = await call('app_info');
    if (info && info.server) $('serverName').textContent = info.server;
    if (info && info.version) $('appVersion').textContent = 'Tarnwick v' + info.version;

    let account = await silentInvoke('api_me');
    if (!account) {
      if (await silentInvoke('credentials_saved')) account = await silentInvoke('auto_login');
      if (!account) {
        const creds = await silentInvoke('credentials_get');
        if (creds && creds.email) $('email').value = creds.email;
      }
    }

    // A sign-in through the form may have finished while this sequence waited: it has shown
    // its own view, which this late result must not replace.
    if (user) return;

    if (account) {
      renderUser(account);
      showView('home');
      refreshVpnStatus();
      maybeAutoConnectVpn();
      if (await call('update_status')) checkForUpdate();
      return;
    }
    const saved = (await silentInvoke('credentials_saved')) === true;
    if (!rememberChosen) $('rememberChk').checked = saved;
    if (user) return;
    showView('auth');
  }

  function selectTab(name) {
    document.querySelectorAll('.tab').forEach((tab) => {
      tab.classList.toggle('active', tab.getAttribute('data-tab') === name);
    });
    document.querySelectorAll('.tab-panel').forEach((panel) => {
      panel.hidden = panel.getAttribute('data-panel') !== name;
    });
  }

  async function onLogin(ev) {
    ev.preventDefault();
    const form = $('loginForm');
    const email = $('email').value.trim();
    const password = $('password').value;
    const submit = form.querySelector('button[type="submit"]');
    submit.disabled = true;
    const account = await call('api_login', { email, password });
    submit.disabled = false;
    if (!account) return;
    if ($('rememberChk').checked) {
      await silentInvoke('credentials_save', { email, password });
    } else {
      await silentInvoke('credentials_clear');
    }
    $('email').value = '';
    $('password').value = '';
    renderUser(account);
    showView('home');
    // The view may still show an earlier session's tunnel: it follows the service before the
    // automatic connection judges it.
    showServiceVpnStatus().then(maybeAutoConnectVpn);
    checkForUpdate();
  }

  async function onRegister(ev) {
    ev.preventDefault();
    const form = $('registerForm');
    const password = $('regPass').value;
    const confirm = $('regPass2').value;
    if (password !== confirm) {
      toast(t('register.mismatch'));
      return;
    }
    const submit = form.querySelector('button[type="submit"]');
    submit.disabled = true;
    const result = await call('api_register', {
      name: $('regName').value.trim(),
      email: $('regEmail').value.trim(),
      password,
      confirm,
    });
    submit.disabled = false;
    if (!result) return;
    ['regName', 'regEmail', 'regPass', 'regPass2'].forEach((id) => { $(id).value = ''; });
    toast(result.message ? result.message : t('register.success'));
    selectTab('login');
  }

  async function onLogout() {
    await call('vpn_disconnect');
    await call('api_logout');
    await silentInvoke('credentials_clear');
    user = null;
    stopStats();
    showView('auth');
    toast(t('toast.logout'));
  }

  // ---- Connection view ----

  // The connect button's label, a text or the spinner with its text, drawn at the sheet's size,
  // or at the first smaller one at which it lies inside the circle.
  const POWER_LABEL_SIZES = ['label-15', 'label-13', 'label-11'];

  function setPowerLabel(content) {
    $('connectBtn').replaceChildren(content);
    fitPowerLabel();
  }

  function fitPowerLabel() {
    const btn = $('connectBtn');
    btn.classList.remove(...POWER_LABEL_SIZES);
    for (const size of POWER_LABEL_SIZES) {
      if (labelInsideCircle(btn)) return;
      btn.classList.remove(...POWER_LABEL_SIZES);
      btn.classList.add(size);
    }
  }

  // The boxes of the label's texts (each line) and of its spinner, untransformed, as it turns.
  function labelBoxes(btn) {
    const boxes = [];
    const walker = document.createTreeWalker(btn, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(node);
      boxes.push(...range.getClientRects());
    }
    btn.querySelectorAll('.spinner').forEach((s) => {
      const r = s.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      boxes.push({ left: x - s.offsetWidth / 2, right: x + s.offsetWidth / 2,
        top: y - s.offsetHeight / 2, bottom: y + s.offsetHeight / 2 });
    });
    return boxes;
  }

  // True when every corner of every label box lies within the circle inside the border; also
  // for a button that has no box (its view hidden), which is measured again when shown.
  function labelInsideCircle(btn) {
    const r = btn.getBoundingClientRect();
    if (r.width === 0) return true;
    const cx = r.left + r.width / 2;
    const cy = r.top + r.height / 2;
    const radius = btn.clientWidth / 2;
    return labelBoxes(btn).every((b) => [[b.left, b.top], [b.right, b.top], [b.left, b.bottom], [b.right, b.bottom]]
      .every(([x, y]) => Math.hypot(x - cx, y - cy) <= radius));
  }

  function spinnerContent() {
    const wrap = document.createElement('span');
    wrap.className = 'spin-wrap';
    const spinner = document.createElement('span');
    spinner.className = 'spinner';
    wrap.append(spinner, document.createTextNode(t('home.connecting')));
    return wrap;
  }

  function serviceErrorText(err) {
    const text = errorText(err);
    if (text === 'SERVICE_REQUIRED' || text.startsWith('SERVICE_REQUIRED:')) return t('err.serviceRequired');
    if (text === 'SERVICE_TIMEOUT') return t('err.serviceTimeout');
    if (text === 'SERVICE_BUSY') return t('err.serviceBusy');
    if (text === 'NO_HANDSHAKE') return t('err.noHandshake');
    return text;
  }

  function enterConnected() {
    countStateEntry();
    const btn = $('connectBtn');
    btn.classList.add('on');
    $('vpnStatusDot').className = 'status-dot on';
    $('vpnStatusLabel').textContent = t('home.connected');
    setPowerLabel(t('home.stop'));
    pollStats();
    stopStats();
    statsTimer = setInterval(pollStats, STATS_MS);
  }

  function enterDisconnected() {
    countStateEntry();
    const btn = $('connectBtn');
    btn.classList.remove('on');
    $('vpnStatusDot').className = 'status-dot off';
    $('vpnStatusLabel').textContent = t('home.disconnected');
    setPowerLabel(t('home.connect'));
  }

  function countStateEntry() {
    stateEntries += 1;
    noTunnelReplies = 0;
  }

  function stopStats() {
    if (statsTimer !== null) clearInterval(statsTimer);
    statsTimer = null;
  }

  async function doConnect() {
    const btn = $('connectBtn');
    if (btn.classList.contains('on')) {
      try {
        await bridgeInvoke('vpn_disconnect');
      } catch (e) {
        toast(errorText(e));
        return;
      }
      enterDisconnected();
      return;
    }

    btn.disabled = true;
    setPowerLabel(spinnerContent());
    let failure = null;
    try {
      await bridgeInvoke('vpn_connect');
    } catch (e) {
      failure = { error: e };
    }
    btn.disabled = false;
    if (!failure) {
      enterConnected();
      return;
    }
    const err = errorText(failure.error);
    setPowerLabel(t('home.connect'));
    if (err === 'SERVICE_REQUIRED' || err.startsWith('SERVICE_REQUIRED:')) {
      if (!window.confirm(t('home.svcConfirm'))) return;
      try {
        await bridgeInvoke('relaunch_elevated');
        toast(t('home.svcInstalling'), ERROR_MS);
      } catch (e) {
        toast(serviceErrorText(err), ERROR_MS);
      }
      return;
    }
    toast(serviceErrorText(err), ERROR_MS);
  }

  async function maybeAutoConnectVpn() {
    if (!user || user.has_vpn_access !== true) return;
    if (!(await silentInvoke('autovpn_status'))) return;
    if (await silentInvoke('vpn_status')) return;
    if ($('connectBtn').classList.contains('on')) return;
    try {
      await bridgeInvoke('vpn_connect');
    } catch (e) {
      toast(serviceErrorText(e), ERROR_MS);
      return;
    }
    enterConnected();
  }

  async function refreshVpnStatus() {
    if (await silentInvoke('vpn_status')) enterConnected();
  }

  // Like refreshVpnStatus, and a connected state the service no longer has is left, with the
  // counters read once (no tunnel: zero) instead of the last session's.
  async function showServiceVpnStatus() {
    if (await silentInvoke('vpn_status')) {
      enterConnected();
    } else if ($('connectBtn').classList.contains('on')) {
      enterDisconnected();
      pollStats();
    }
  }

  async function pollStats() {
    const askedIn = stateEntries;
    const stats = await silentInvoke('vpn_stats');
    if (!stats) return;
    $('rxStat').textContent = fmtBytes(stats.rx_bytes);
    $('txStat').textContent = fmtBytes(stats.tx_bytes);
    if (askedIn === stateEntries) followServiceTunnel(stats.connected);
  }

  // The service cuts the tunnel by itself (a resume from sleep, its stop, its watchdog): the view
  // must not go on telling the user they are protected. Nothing connects again by itself.
  function followServiceTunnel(connected) {
    if (!$('connectBtn').classList.contains('on')) return;
    if (connected !== false) {
      noTunnelReplies = 0;
      return;
    }
    noTunnelReplies += 1;
    if (noTunnelReplies < NO_TUNNEL_REPLIES) return;
    stopStats();
    enterDisconnected();
  }

  function fmtBytes(n) {
    if (n < 1024) return String(n) + ' B';
    const units = ['KB', 'MB', 'GB', 'TB'];
    let q = n / 1024;
    let unit = 0;
    while (q >= 1024 && unit < units.length - 1) {
      q /= 1024;
      unit += 1;
    }
    return (Math.round(q * 10) / 10).toFixed(1) + ' ' + units[unit];
  }

  async function onAutoVpnChange() {
    const box = $('autovpnChk');
    if (!user || user.has_vpn_access !== true) {
      box.checked = false;
      return;
    }
    const wanted = box.checked;
    const result = await call('autovpn_set', { enabled: wanted });
    if (result === null || result === undefined) box.checked = !wanted;
  }

  // ---- Plans and checkout ----

  function subscribeButtons() {
    return document.querySelectorAll('#view-plans .btn-primary');
  }

  // Nothing is offered before the service has named its prices.
  function updatePlanButtons() {
    const subscribed = !!user && user.subscription === 'active';
    subscribeButtons().forEach((b) => { b.disabled = subscribed || lastPlans === null; });
  }

  function fmtPrice(amount) {
    return new Intl.NumberFormat(LOCALES[lang] || 'fr-FR',
      { style: 'currency', currency: 'EUR' }).format(amount);
  }

  function planPrice(plan) {
    return plan.promo_amount !== undefined && plan.promo_amount !== null ? plan.promo_amount : plan.amount;
  }

  function renderPlans(plans) {
    const capacity = $('capacityBanner');
    if (plans.capacity_full === true) {
      capacity.textContent = t('plans.capacityFull');
      capacity.hidden = false;
      subscribeButtons().forEach((b) => { b.disabled = true; });
    } else {
      capacity.hidden = true;
      updatePlanButtons();
    }
    $('priceMonthly').textContent = fmtPrice(planPrice(plans.monthly));
    $('priceYearly').textContent = fmtPrice(planPrice(plans.yearly));
    const promo = $('promoLine');
    if (plans.promo) {
      promo.textContent = plans.promo.code + ' \u2212' + String(Math.trunc(plans.promo.percent)) + '%';
      promo.hidden = false;
    } else {
      promo.hidden = true;
    }
  }

  async function loadPlans() {
    const plans = await call('api_plans');
    if (!plans) return;
    updateTrialBanner();
    lastPlans = plans;
    renderPlans(plans);
  }

  async function onSubscribe(ev) {
    const plan = ev.currentTarget.getAttribute('data-plan');
    // No browser opened, no payment to wait for: the failure stays on screen.
    if (!(await callSucceeded('open_url', { url: 'https://' + WEB_DOMAIN + '/checkout.php?plan=' + plan }))) return;
    toast(t('plans.pending'));
    waitForSubscription();
  }

  function waitForSubscription() {
    stopWait();
    let ticks = 0;
    const timer = setInterval(async () => {
      ticks += 1;
      const account = await silentInvoke('api_me');
      if (account && (account.subscription === 'active' || account.subscription === 'cancelled')) {
        stopWait(timer);
        renderUser(account);
        toast(t('plans.activated'));
      } else if (ticks >= WAIT_TICKS) {
        stopWait(timer);
      }
    }, WAIT_MS);
    pollTimer = timer;
  }

  // Stops one wait's timer (by default the running one); a newer wait keeps its own.
  function stopWait(timer = pollTimer) {
    if (timer !== null) clearInterval(timer);
    if (pollTimer === timer) pollTimer = null;
  }

  // ---- Account view ----

  function renderAccount() {
    // The fields hold what renderUser last wrote; showing the view fetches nothing.
  }

  async function onChangePassword() {
    const current = $('oldPass').value;
    const next = $('newPass').value;
    if (current.length < 8 || next.length < 8) {
      toast(t('account.pwdShort'));
      return;
    }
    const message = await call('api_change_password', { current, new: next });
    if (message === null || message === undefined) return;
    $('oldPass').value = '';
    $('newPass').value = '';
    toast(String(message));
  }

  async function onCancelSubscription() {
    if (!window.confirm(t('account.cancelConfirm'))) return;
    const result = await call('api_cancel_subscription');
    if (!result) return;
    if (result.user) renderUser(result.user);
    const ends = result.ends_on;
    toast(typeof ends === 'string' && ends !== '' ? t('account.cancelOk') + ' — ' + ends : t('account.cancelOk'));
  }

  async function onDeleteAccount() {
    const word = $('deleteWord').value;
    const password = $('deletePass').value;
    if (word === '' || password === '') {
      toast(t('account.fillDelete'));
      return;
    }
    if (!window.confirm(t('account.deleteConfirm'))) return;
    try {
      await bridgeInvoke('api_delete_account', { password, confirm: word });
    } catch (e) {
      toast(errorText(e));
      return;
    }
    user = null;
    stopWait();
    stopStats();
    showView('auth');
    toast(t('account.deleted'));
  }

  // ---- Options and updates ----

  const SWITCHES = [
    ['autostartChk', 'autostart_status', 'autostart_set'],
    ['trayChk', 'tray_status', 'tray_set'],
    ['minChk', 'minimized_status', 'minimized_set'],
    ['ksChk', 'killswitch_status', 'killswitch_set'],
    ['updateChk', 'update_status', 'update_set'],
  ];

  async function loadOptions() {
    for (const [id, status] of SWITCHES) {
      const value = await call(status);
      if (value !== null && value !== undefined) $(id).checked = !!value;
    }
    const auto = await call('autovpn_status');
    const box = $('autovpnChk');
    box.checked = !!auto;
    box.disabled = !user || user.has_vpn_access !== true;
    $('langSelect').value = lang;
  }

  async function onSwitchChange(id, setter) {
    const box = $(id);
    const wanted = box.checked;
    const result = await call(setter, { enabled: wanted });
    if (result === null || result === undefined) {
      box.checked = !wanted;
      return;
    }
    if (id === 'updateChk' && wanted) checkForUpdate();
  }

  async function checkForUpdate() {
    const info = await call('check_update');
    if (!info || typeof info.version !== 'string' || info.version === '') return;
    lastUpdateVersion = info.version;
    $('updateText').textContent = t('updater.available') + ' v' + info.version;
    $('updateBanner').hidden = false;
  }

  async function onInstallUpdate() {
    const btn = $('updateBtn');
    btn.disabled = true;
    btn.textContent = t('updater.downloading');
    const result = await call('install_update');
    if (!result) {
      btn.disabled = false;
      btn.textContent = t('updater.install');
    }
  }

  // ---- Bindings ----

  function bind() {
    $('langSelect').addEventListener('change', (ev) => setLang(ev.target.value));
    document.querySelectorAll('.bottom-nav button').forEach((b) => {
      b.addEventListener('click', () => showView(b.getAttribute('data-view')));
    });
    $('goPlans').addEventListener('click', () => showView('plans'));
    document.querySelectorAll('.tab').forEach((tab) => {
      tab.addEventListener('click', () => selectTab(tab.getAttribute('data-tab')));
    });
    $('loginForm').addEventListener('submit', onLogin);
    $('rememberChk').addEventListener('change', () => { rememberChosen = true; });
    $('registerForm').addEventListener('submit', onRegister);
    $('logoutBtn').addEventListener('click', onLogout);
    $('connectBtn').addEventListener('click', doConnect);
    $('autovpnChk').addEventListener('change', onAutoVpnChange);
    subscribeButtons().forEach((b) => b.addEventListener('click', onSubscribe));
    $('pwdBtn').addEventListener('click', onChangePassword);
    $('cancelBtn').addEventListener('click', onCancelSubscription);
    $('deleteBtn').addEventListener('click', onDeleteAccount);
    SWITCHES.forEach(([id, , setter]) => {
      $(id).addEventListener('change', () => onSwitchChange(id, setter));
    });
    $('updateBtn').addEventListener('click', onInstallUpdate);
  }

  bind();
  // The page's own font comes after the first layout and draws the label at another width.
  if (document.fonts) document.fonts.addEventListener('loadingdone', fitPowerLabel);
  startUp();
})();

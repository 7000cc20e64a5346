// The page modules' own rules, run in the page itself: plurals and fallbacks,
// the choice of locale, failure texts, e-mail suffixes and the bridge call.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { useStand, newPage, dictionaries } from './support.js';

const stand = useStand({ stack: null });
let page;
before(async () => {
  await stand.ready;
  page = await newPage(stand.browser, { locale: 'en-US' });
  await page.goto(stand.stack.url);
  await page.waitForSelector('#login-form');
});

test('Russian and English plurals, placeholders and fallbacks', async () => {
  const got = await page.evaluate(async () => {
    const i18n = await import('/i18n.js');
    const ru = [1, 21, 3, 24, 11, 12, 25, 0].map((n) => i18n.t('time.minutesAgo', { n }, 'ru'));
    const en = [1, 2, 0].map((n) => i18n.t('time.hoursAgo', { n }, 'en'));
    return {
      ru,
      en,
      count: [1, 3].map((count) => i18n.t('time.hoursAgo', { count }, 'en')),
      missingParam: i18n.t('menu.balance', {}, 'en'),
      unknownKey: i18n.t('no.such.key', {}, 'ru'),
      index: [1, 21, 2, 4, 22, 5, 11, 12, 14, 111].map((n) => i18n.pluralIndex('ru', n, 3)),
    };
  });
  assert.deepEqual(got.ru, ['1 минуту назад', '21 минуту назад', '3 минуты назад', '24 минуты назад',
    '11 минут назад', '12 минут назад', '25 минут назад', '0 минут назад']);
  assert.deepEqual(got.en, ['1 hour ago', '2 hours ago', '0 hours ago']);
  // "count" picks the form too; the absent "n" stays as written.
  assert.deepEqual(got.count, ['{n} hour ago', '{n} hours ago']);
  assert.equal(got.missingParam, 'Balance {amount}');
  assert.equal(got.unknownKey, 'no.such.key');
  assert.deepEqual(got.index, [0, 0, 1, 1, 1, 2, 2, 2, 2, 2]);
});

test('a key missing from one dictionary falls back to English, then Chinese', async () => {
  const got = await page.evaluate(async () => {
    const ru = (await import('/locales/ru.js')).default;
    const en = (await import('/locales/en.js')).default;
    const i18n = await import('/i18n.js');
    const keep = [ru['common.close'], en['common.close']];
    delete ru['common.close'];
    const fromEnglish = i18n.t('common.close', {}, 'ru');
    delete en['common.close'];
    const fromChinese = i18n.t('common.close', {}, 'ru');
    [ru['common.close'], en['common.close']] = keep;
    return { fromEnglish, fromChinese };
  });
  assert.deepEqual(got, { fromEnglish: dictionaries.en['common.close'], fromChinese: dictionaries.zh['common.close'] });
});

test('the first locale comes from the address, then the saved choice, then the browser', async () => {
  const got = await page.evaluate(async () => {
    const { initialLocale, normalize } = await import('/i18n.js');
    return {
      query: initialLocale('?lang=EN-gb', 'ru', ['zh-CN']),
      saved: initialLocale('', 'ru-RU', ['en-US']),
      badQuery: initialLocale('?lang=de', '', ['de-DE', 'ru']),
      nothing: initialLocale('', '', ['de-DE', 'fr']),
      normal: ['zh-Hant-TW', 'ru', 'english', 'en-', 'ZH'].map(normalize),
    };
  });
  assert.deepEqual(got.query, { code: 'en', fromQuery: true });
  assert.deepEqual(got.saved, { code: 'ru', fromQuery: false });
  assert.deepEqual(got.badQuery, { code: 'ru', fromQuery: false });
  assert.deepEqual(got.nothing, { code: 'zh', fromQuery: false });
  assert.deepEqual(got.normal, ['zh', 'ru', '', 'en', 'zh']);
});

test('failure texts: dictionary text by code, the back end\'s words otherwise', async () => {
  const got = await page.evaluate(async () => {
    const i18n = await import('/i18n.js');
    const cases = [
      ['email_exists', '这个邮箱已经注册过了，直接登录就行。'],
      ['brand_new_code', '某个新的失败'],
      ['registered_signed_out', '账号注册好了，但没能直接登录（网络断了），请用新账号登录。'],
      ['unavailable', '读不到网站的注册设置，请检查网络后重试。'],
      ['unavailable', '这个版本还不能登录或退出'],
    ];
    const out = {};
    for (const code of ['en', 'zh', 'ru']) {
      i18n.setLocale(code);
      out[code] = cases.map(([c, m]) => i18n.localizeError(c, m));
    }
    out.checks = ['en'].flatMap((code) => {
      i18n.setLocale(code);
      return [
        i18n.localizeCodeCheck('promo', true, '优惠码有效，注册后送 $12.50 余额。'),
        i18n.localizeCodeCheck('promo', false, '这个优惠码已过期。'),
        i18n.localizeCodeCheck('invitation', true, '邀请码有效。'),
      ];
    });
    i18n.setLocale('en');
    return out;
  });
  const en = dictionaries.en;
  assert.deepEqual(got.en, [en['err.email_exists'], '某个新的失败', en['err.registered_signed_out'],
    en['err.authOptionsUnavailable'], '这个版本还不能登录或退出']);
  assert.deepEqual(got.zh, ['这个邮箱已经注册过了，直接登录就行。', '某个新的失败',
    '账号注册好了，但没能直接登录（网络断了），请用新账号登录。', '读不到网站的注册设置，请检查网络后重试。', '这个版本还不能登录或退出']);
  assert.equal(got.ru[0], dictionaries.ru['err.email_exists']);
  assert.deepEqual(got.checks, [en['login.promoValidBonus'].replace('{amount}', '$12.50'), en['err.promo_code_expired'], en['login.inviteValid']]);
});

test('allowed e-mail suffixes: wildcards take the domain and its subdomains only', async () => {
  const got = await page.evaluate(async () => {
    const { suffixMatches } = await import('/auth.js');
    const cases = [
      ['*.edu.cn', 'edu.cn'], ['*.edu.cn', 'pku.edu.cn'], ['*.edu.cn', 'a.b.edu.cn'], ['*.edu.cn', 'fakeedu.cn'],
      ['@qq.com', 'qq.com'], ['@qq.com', 'mail.qq.com'], ['qq.com', 'QQ.com'], ['qq.com', 'xqq.com'],
    ];
    return cases.map(([s, d]) => suffixMatches(s, d));
  });
  assert.deepEqual(got, [true, true, true, false, true, false, true, false]);
});

test('the bridge call: envelope failures, plain HTTP failures and a missing bridge', async () => {
  const got = await page.evaluate(async () => {
    const { call } = await import('/base.js');
    const attempt = async (...args) => {
      try { return { data: await call(...args) }; } catch (e) { return { code: e.code, message: e.message }; }
    };
    const refused = await attempt('POST', '/local/session', { action: 'login', stranger: 1 });
    const plain = await attempt('GET', '/local/state/');
    const saved = window.KORVEL.session;
    window.KORVEL.session = '0'.repeat(64);
    const forbidden = await attempt('GET', '/local/update');
    window.KORVEL.session = saved;
    const gone = await attempt('GET', 'http://127.0.0.1:1/local/state');
    return { refused, plain, forbidden, gone };
  });
  // A 400 with an error member reports the error, not the HTTP status.
  assert.equal(got.refused.code, 'invalid_request');
  assert.equal(got.refused.message, '请求参数格式错误或过大');
  assert.deepEqual(got.plain, { code: 'http', message: 'Local service returned HTTP 404' });
  assert.deepEqual(got.forbidden, { code: 'http', message: 'Local service returned HTTP 403' });
  assert.deepEqual(got.gone, { code: 'unavailable', message: dictionaries.en['base.backendUnavailable'] });
});

// The published firmware of the sample catalogue, newest first, with its release notes.
#include "cloud/catalogue.h"

namespace vexa::fake_cloud {

namespace {

// Pairs eight translations of one text with their locale tags purely by position. The parameters
// share one type, so the compiler cannot notice two swapped languages; each call has to keep the
// order English, Japanese, Chinese, French, German, Russian, Portuguese, Spanish. The bytes are
// decoded as UTF-8, so the string literals must be compiled with a UTF-8 execution character set
// or the non-ASCII notes come out garbled.
ReleaseNotes notes(const char *en, const char *ja, const char *zh, const char *fr, const char *de,
    const char *ru, const char *pt, const char *es)
{
    // Another language needs a parameter, a pair here and one more argument in each of the four
    // calls below. A call left with too few arguments does not compile, so a forgotten translation
    // shows up at once.
    return {
        { QStringLiteral("en-US"), QString::fromUtf8(en) },
        { QStringLiteral("ja-JP"), QString::fromUtf8(ja) },
        { QStringLiteral("zh-CN"), QString::fromUtf8(zh) },
        { QStringLiteral("fr-FR"), QString::fromUtf8(fr) },
        { QStringLiteral("de-DE"), QString::fromUtf8(de) },
        { QStringLiteral("ru-RU"), QString::fromUtf8(ru) },
        { QStringLiteral("pt-BR"), QString::fromUtf8(pt) },
        { QStringLiteral("es-MX"), QString::fromUtf8(es) },
    };
}

// Image sizes: from about 180 KB up to the largest image the device can hold (786430 bytes,
// leaving room for the two-byte tail in sectors 6 to 11).
constexpr int SIZE_6_0_0 = 786430;
// The limit works out as 786430 + 2 bytes of tail = 786432 bytes for the six sectors. This image
// with its tail takes 688174 of them and leaves 98258 free, so it is large without touching the
// limit.
constexpr int SIZE_5_8_0 = 688172;
// 409612 is 400 x 1024 + 12. None of the four sizes is a multiple of 1024, so code that moves an
// image in blocks of that size meets a short last block with each of them.
constexpr int SIZE_5_7_0 = 409612;
// The smallest image: 184356 is 180 x 1024 + 36. Keep a changed or added size at or below 786430,
// since nothing in these definitions checks it.
constexpr int SIZE_5_6_3 = 184356;

} // namespace

// Builds the list on the first call and hands out a const reference to that one list afterwards,
// so callers share it, cannot change it through the reference and need not copy it. As a local
// static it is initialised once even if several threads call at the same time, and it stays valid
// until the program's static objects are destroyed.
const std::vector<CatalogueEntry> &sample_entries()
{
    // Nothing here sorts the entries: the order newest first comes from where they are written,
    // 6.0.0 of June 2025 down to 5.6.3 of December 2024, so a new release belongs at its place by
    // date. The version appears both in the first field and in the file name, and the two must be
    // changed together. Adjacent string literals are joined without a separator, so a piece that
    // ends between two words needs its own trailing space, while the Japanese and Chinese texts
    // can be split in mid-sentence without one.
    static const std::vector<CatalogueEntry> entries = {
        { "6.0.0", "firmware/Vexa_v6.0.0.bin", "stable", "2025-06-02", SIZE_6_0_0,
            notes("Major update: a new input engine with lower latency and a reworked pairing "
                  "flow. Settings from 5.x are carried over; going back to 5.x needs a data reset.",
                "メジャーアップデート：遅延を抑えた新しい入力エンジンと、見直したペアリング手順を搭"
                "載。"
                "5.x の設定は引き継がれます。5.x に戻すにはデータのリセットが必要です。",
                "重大更新：全新输入引擎，延迟更低，配对流程重新设计。5.x 的设置会保留；"
                "退回 5.x 需要重置数据。",
                "Mise à jour majeure : nouveau moteur d'entrée à latence réduite et appairage "
                "repensé. Les réglages 5.x sont conservés ; revenir en 5.x nécessite une "
                "réinitialisation des données.",
                "Großes Update: neue Eingabe-Engine mit geringerer Latenz und überarbeitetes "
                "Koppeln. Einstellungen aus 5.x bleiben erhalten; zurück zu 5.x nur mit "
                "Zurücksetzen der Daten.",
                "Крупное обновление: новый движок ввода с меньшей задержкой и переработанное "
                "сопряжение. Настройки 5.x сохраняются; для возврата на 5.x нужен сброс данных.",
                "Atualização principal: novo mecanismo de entrada com menor latência e pareamento "
                "reformulado. As configurações da 5.x são mantidas; voltar para a 5.x exige "
                "redefinir os dados.",
                "Actualización mayor: nuevo motor de entrada con menor latencia y emparejamiento "
                "rediseñado. La configuración de 5.x se conserva; regresar a 5.x requiere "
                "restablecer los datos.") },
        { "5.8.0", "beta/Vexa_v5.8.0.bin", "beta", "2025-05-20", SIZE_5_8_0,
            notes("Beta: experimental improvements to PS5(Tandro) mode and adjustable stick dead "
                  "zones. May contain bugs; please report any problem you find.",
                "ベータ版：PS5(Tandro) モードの試験的な改善と、スティックのデッドゾーン調整に対応。"
                "不具合が含まれる可能性があります。問題があればご報告ください。",
                "测试版：PS5(Tandro) 模式的实验性改进，支持调节摇杆死区。可能存在问题，欢迎反馈。",
                "Bêta : améliorations expérimentales du mode PS5(Tandro) et zones mortes des "
                "sticks réglables. Peut contenir des bugs ; merci de signaler tout problème.",
                "Beta: experimentelle Verbesserungen am PS5(Tandro)-Modus und einstellbare "
                "Stick-Totzonen. Kann Fehler enthalten; bitte melde gefundene Probleme.",
                "Бета: экспериментальные улучшения режима PS5(Tandro) и настраиваемые мёртвые "
                "зоны стиков. Возможны ошибки; пожалуйста, сообщайте о проблемах.",
                "Beta: melhorias experimentais no modo PS5(Tandro) e zonas mortas dos analógicos "
                "ajustáveis. Pode conter erros; por favor, relate qualquer problema.",
                "Beta: mejoras experimentales en el modo PS5(Tandro) y zonas muertas de los "
                "sticks ajustables. Puede contener errores; por favor reporta cualquier "
                "problema.") },
        { "5.7.0", "firmware/Vexa_v5.7.0.bin", "stable", "2025-03-11", SIZE_5_7_0,
            notes("Improves SWITCH mode stability after sleep, fixes occasional repeated button "
                  "presses in XB360(PC) mode and reconnects faster.",
                "スリープ復帰後の SWITCH モードの安定性を向上し、XB360(PC) "
                "モードでまれにボタン入力が"
                "重複する問題を修正。再接続も速くなりました。",
                "提升 SWITCH 模式休眠唤醒后的稳定性，修复 XB360(PC) 模式下偶发的按键重复问题，"
                "并加快重新连接速度。",
                "Meilleure stabilité du mode SWITCH après la mise en veille, correction de "
                "répétitions de boutons occasionnelles en mode XB360(PC) et reconnexion plus "
                "rapide.",
                "Stabilerer SWITCH-Modus nach dem Ruhezustand, behebt gelegentlich doppelte "
                "Tastendrücke im XB360(PC)-Modus und verbindet schneller neu.",
                "Повышена стабильность режима SWITCH после сна, исправлены редкие повторные "
                "нажатия кнопок в режиме XB360(PC), ускорено повторное подключение.",
                "Melhora a estabilidade do modo SWITCH após o modo de espera, corrige repetições "
                "ocasionais de botões no modo XB360(PC) e reconecta mais rápido.",
                "Mejora la estabilidad del modo SWITCH al salir de suspensión, corrige "
                "repeticiones ocasionales de botones en el modo XB360(PC) y se reconecta más "
                "rápido.") },
        { "5.6.3", "firmware/Vexa_v5.6.3.bin", "", "2024-12-04", SIZE_5_6_3,
            notes("Maintenance release: fixes the LED staying lit after power-off and improves "
                  "compatibility with some USB hubs.",
                "メンテナンスリリース：電源オフ後に LED が点灯したままになる問題を修正し、一部の "
                "USB ハブとの互換性を改善しました。",
                "维护版本：修复关机后指示灯常亮的问题，并改善与部分 USB 集线器的兼容性。",
                "Version de maintenance : corrige la LED qui restait allumée après l'arrêt et "
                "améliore la compatibilité avec certains hubs USB.",
                "Wartungsversion: Die LED leuchtet nach dem Ausschalten nicht mehr weiter, und "
                "die Kompatibilität mit einigen USB-Hubs ist verbessert.",
                "Исправительный выпуск: светодиод больше не горит после выключения, улучшена "
                "совместимость с некоторыми USB-концентраторами.",
                "Versão de manutenção: corrige o LED que permanecia aceso após desligar e melhora "
                "a compatibilidade com alguns hubs USB.",
                "Versión de mantenimiento: corrige el LED que permanecía encendido tras apagar y "
                "mejora la compatibilidad con algunos hubs USB.") },
    };
    // Later calls skip the initialiser and come straight here, so the notes are converted from
    // UTF-8 only once.
    return entries;
}

} // namespace vexa::fake_cloud

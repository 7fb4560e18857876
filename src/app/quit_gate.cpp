/*
 * Decides whether the application may exit without losing stint results, and explains the refusal
 * to the user. An exit request first shuts down live observation, then polls the result writer's
 * slot until the writer has ended, has failed or the deadline passes. A refusal marks the event as
 * prevented, shows the main window and posts a message in the interface language. The slot's
 * failed flag carries a writer's failure over to later exit attempts.
 */
#include "app/quit_gate.hpp"

#include "app/build_settings.hpp"
#include "app/services.hpp"
#include "app/window_services.hpp"
#include "observation/live_service.hpp"
#include "storage/time_text.hpp"

namespace zv::app {

namespace {

constexpr std::string_view kQuitEnglish =
    "Vodeviv is staying open because it has not saved all your stint results yet. Live observation may stay stopped "
    "until you reopen Vodeviv. Pending results remain in memory while saving is retried. Check that your disk has "
    "free space, then choose Quit again. Forcing the app to close can lose those results.";
constexpr std::string_view kQuitSpanish =
    "Vodeviv sigue abierto porque aún no ha podido guardar todos los resultados de tus tandas. La observación en "
    "directo puede quedar detenida hasta que vuelvas a abrir Vodeviv. Los resultados pendientes siguen en memoria "
    "mientras se reintenta el guardado. Comprueba que haya espacio libre y vuelve a elegir Salir. Forzar el cierre "
    "puede perder esos resultados.";
constexpr std::string_view kUpdateEnglish =
    "Vodeviv cannot restart to update because it has not saved all your stint results yet. Live observation may stay "
    "stopped until you reopen Vodeviv. Pending results remain in memory while saving is retried. Check that your "
    "disk has free space, then retry the update. Forcing the app to close can lose those results.";
constexpr std::string_view kUpdateSpanish =
    "Vodeviv no puede reiniciarse para actualizar porque aún no ha podido guardar todos los resultados de tus "
    "tandas. La observación en directo puede quedar detenida hasta que vuelvas a abrir Vodeviv. Los resultados "
    "pendientes siguen en memoria mientras se reintenta el guardado. Comprueba que haya espacio libre y vuelve a "
    "intentar la actualización. Forzar el cierre puede perder esos resultados.";

// "done" also covers a slot without a writer, and "running" also covers a slot whose lock is held
// elsewhere, so both cases need no special handling in the waiting loop.
enum class Poll { done, failed, running };

// One look at the slot without waiting for its lock.
Poll poll_writer(LiveResultWriterSlot& slot) {
    auto guard = slot.writer.try_lock();
    if (!guard) return Poll::running;
    if (guard->poisoned()) return Poll::failed;
    auto& writer = **guard;
    if (!writer) return Poll::done;
    // The thread is joined only after it has raised this flag, so the join below does not wait for
    // results still being written.
    if (!writer->finished->load(std::memory_order_acquire)) return Poll::running;
    ResultWriterThread ended = std::move(*writer);
    writer.reset();
    if (ended.thread.joinable()) ended.thread.join();
    // The writer has already been taken out of the slot, so the next look would find it empty and
    // report done. Storing the failure in the slot keeps later exit attempts refused.
    if (ended.ended_abnormally->load(std::memory_order_acquire)) {
        slot.failed.store(true, std::memory_order_release);
        return Poll::failed;
    }
    return Poll::done;
}

// Falls back to English when the language is not set or its lock is taken, since the exit path
// should not wait for a choice of wording. The prefix test accepts regional forms such as "es-MX".
bool spanish_interface(const Services& services) {
    auto language = services.shell_side.interface_language.get();
    if (!language) return false;
    auto guard = language->text.try_lock();
    return guard && (**guard).starts_with("es");
}

}  // namespace

bool settle_live_before_exit(const Services& services, const core::Clock& clock) {
    // Stopping live observation stops the analysis worker, which closes the
    // running programme, hands its last results to the writer and lets the
    // writer finish. Results it had to retain in memory keep the application open.
    if (auto service = services.live.service.get(); service && !service->shutdown_live()) return false;
    // The deadline starts after the shutdown above has returned, so the time spent there is not
    // taken from the writer's.
    const auto deadline = clock.monotonic_now() + kSettleDeadline;
    auto slot = services.live.result_writer.get();
    if (!slot) return true;
    // A failure recorded earlier refuses the exit at once; polling could report done for a slot
    // that has since been emptied.
    if (slot->failed.load(std::memory_order_acquire)) return false;
    while (true) {
        switch (poll_writer(*slot)) {
            case Poll::done:
                return true;
            case Poll::failed:
                return false;
            case Poll::running:
                break;
        }
        // Checked after the poll, so the slot gets at least one look even if the deadline has
        // already passed.
        if (clock.monotonic_now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Read again after the pause, because another caller may have collected a failed writer
        // meanwhile and left the slot empty.
        if (slot->failed.load(std::memory_order_acquire)) return false;
    }
}

bool settle_live_before_exit(const Services& services) {
    return settle_live_before_exit(services, storage::system_clock());
}

std::string_view unsaved_results_text(bool update_restart, bool spanish) {
    if (update_restart) return spanish ? kUpdateSpanish : kUpdateEnglish;
    return spanish ? kQuitSpanish : kQuitEnglish;
}

void unsaved_results_dialog(shell::Shell& app, const Services& services, bool update_restart) {
    const std::string text(unsaved_results_text(update_restart, spanish_interface(services)));
    show_main_window(app);
    // The closure owns a copy of the text, because it can run after this function has returned.
    // The shell is captured by reference and must still exist then.
    app.post([&app, text] {
        app.message_dialog(shell::MessageDialog{std::string(build::kProductName), text, std::nullopt},
                           [](shell::DialogOutcome) {});
    });
}

void hold_exit_for_unsaved_results(shell::Shell& app, const Services& services, shell::RunEvent& event) {
    // A request that something else has already prevented is left alone, so live observation is
    // not stopped for an exit that will not happen.
    if (event.kind != shell::RunEvent::Kind::exit_requested || event.prevent_exit) return;
    if (settle_live_before_exit(services)) return;
    event.prevent_exit = true;
    unsaved_results_dialog(app, services, false);
}

}  // namespace zv::app

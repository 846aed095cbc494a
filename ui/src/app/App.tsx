// Placeholder for the application shell that grows behind the gate.
export function App() {
  return (
    <main
      data-testid="app-ready"
      className="flex h-screen items-center justify-center bg-slate-950 text-lg text-slate-100"
    >
      Kestrelvane Browser is ready
    </main>
  );
}
